#pragma once

#include <cstdint>

#include "Foundation/NSObject.h"

// The status every C-style platform call returns; zero is success.
using OSStatus = std::int32_t;
inline constexpr OSStatus noErr = 0;

// Every Core Foundation style object is an NSObject; Create and Copy functions hand out
// a reference that the caller releases with CFRelease (or adopts into a Ref).
using CFTypeRef = const NSObject*;

struct CFAllocator;
using CFAllocatorRef = const CFAllocator*;
inline constexpr CFAllocatorRef kCFAllocatorDefault = nullptr;

inline void CFRelease(CFTypeRef object) {
  object->release();
}

// The main run loop. CFRunLoopRun blocks the calling thread until CFRunLoopStop.
struct CFRunLoop;
using CFRunLoopRef = CFRunLoop*;

CFRunLoopRef CFRunLoopGetMain();
void CFRunLoopRun();
void CFRunLoopStop(CFRunLoopRef loop);
// Whether a CFRunLoopRun of `loop` is waiting, on some thread, to be stopped.
bool CFRunLoopIsWaiting(CFRunLoopRef loop);
