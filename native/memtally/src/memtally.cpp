// physFootprint(pid): the physical memory footprint of a process in bytes, or
// null. Every failure answers null; nothing is ever thrown into script.
#define NAPI_VERSION 8
#include <node_api.h>

#if defined(__APPLE__)
#include <libproc.h>
#else
#include "proc_pid_rusage_linux.h"
#endif

#include <cstdint>

namespace {

// Only a number that names a pid exactly is accepted. Int32 coercion would
// turn 4294967301 into 5 and 2.9 into 2 and answer for another process.
bool ToPid(double number, int32_t& pid) {
  if (!(number >= 1 && number <= INT32_MAX)) return false;  // also rejects NaN
  pid = static_cast<int32_t>(number);
  return static_cast<double>(pid) == number;
}

napi_value PhysFootprint(napi_env env, napi_callback_info info) {
  napi_value result = nullptr;
  // Without the null value there is nothing better to answer than undefined.
  if (napi_get_null(env, &result) != napi_ok) return nullptr;

  size_t argumentCount = 1;
  napi_value argument = nullptr;
  if (napi_get_cb_info(env, info, &argumentCount, &argument, nullptr, nullptr) != napi_ok) {
    return result;
  }
  if (argumentCount == 0) return result;

  double number = 0;
  if (napi_get_value_double(env, argument, &number) != napi_ok) return result;
  int32_t pid = 0;
  if (!ToPid(number, pid)) return result;

  rusage_info_v2 usage;
  if (proc_pid_rusage(pid, RUSAGE_INFO_V2, reinterpret_cast<rusage_info_t*>(&usage)) != 0) {
    return result;
  }
  napi_value footprint = nullptr;
  if (napi_create_double(env, static_cast<double>(usage.ri_phys_footprint), &footprint) !=
      napi_ok) {
    return result;
  }
  return footprint;
}

}  // namespace

extern "C" {

NAPI_MODULE_EXPORT int32_t node_api_module_get_api_version_v1() {
  return NAPI_VERSION;
}

// Registration failures are not reported: Node-API offers no channel for them
// here, and the exports object goes back as it is.
NAPI_MODULE_EXPORT napi_value napi_register_module_v1(napi_env env, napi_value exports) {
  napi_value function = nullptr;
  if (napi_create_function(env, "physFootprint", NAPI_AUTO_LENGTH, PhysFootprint, nullptr,
                           &function) == napi_ok) {
    napi_set_named_property(env, exports, "physFootprint", function);
  }
  return exports;
}

}  // extern "C"
