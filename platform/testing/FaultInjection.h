#pragma once

#include <optional>
#include <string>
#include <string_view>

// Test-only switch that makes the next call of a named stand-in function fail, so that
// callers' failure paths can be exercised without mocks. Names are the functions' own
// ("CVPixelBufferCreate", "CMIOExtensionDevice.addStream", ...).
namespace platform_testing {

// Arms one failure of `function`. `description` becomes the localized description of the
// error the call reports, for calls that report one.
void failNextCall(std::string_view function, std::string description = "injected failure");
// Disarms everything.
void clearFaults();

// For the stand-in: whether this call of `function` is to fail; takes the armed fault and
// returns its description. Costs one atomic load while nothing is armed.
std::optional<std::string> takeFault(std::string_view function);

}  // namespace platform_testing
