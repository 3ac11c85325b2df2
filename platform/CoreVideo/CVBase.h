/*
 * Defines the constants shared by the pixel buffer, mapping cache and pool calls: zero is success
 * and the failure codes are negative, so callers compare against kCVReturnSuccess.
 */
#pragma once

#include <cstdint>
#include <string_view>

// What every CoreVideo call speaks: result codes, pixel formats, flags and attribute keys.

using CVReturn = std::int32_t;
inline constexpr CVReturn kCVReturnSuccess = 0;
inline constexpr CVReturn kCVReturnInvalidArgument = -6661;
inline constexpr CVReturn kCVReturnAllocationFailed = -6662;
inline constexpr CVReturn kCVReturnInvalidPixelFormat = -6680;
inline constexpr CVReturn kCVReturnInvalidSize = -6681;
inline constexpr CVReturn kCVReturnInvalidPixelBufferAttributes = -6682;
inline constexpr CVReturn kCVReturnWouldExceedAllocationThreshold = -6689;
inline constexpr CVReturn kCVReturnPoolAllocationFailed = -6690;
inline constexpr CVReturn kCVReturnInvalidPoolAttributes = -6691;

using OSType = std::uint32_t;
// A four-character code with the first letter in the top byte: 0x42 is B, 0x47 G, 0x52 R and 0x41
// A.
inline constexpr OSType kCVPixelFormatType_32BGRA = 0x42475241;  // 'BGRA'

using CVOptionFlags = std::uint64_t;
using CVPixelBufferLockFlags = CVOptionFlags;
inline constexpr CVPixelBufferLockFlags kCVPixelBufferLock_ReadOnly = 1;

// Attribute keys of CVPixelBufferCreate and CVPixelBufferPoolCreate.
inline constexpr std::string_view kCVPixelBufferIOSurfacePropertiesKey = "IOSurfaceProperties";
// CVPixelBufferCreate checks these three against its arguments when they are present; a pool has
// no such arguments and requires them.
inline constexpr std::string_view kCVPixelBufferPixelFormatTypeKey = "PixelFormatType";
inline constexpr std::string_view kCVPixelBufferWidthKey = "Width";
inline constexpr std::string_view kCVPixelBufferHeightKey = "Height";
