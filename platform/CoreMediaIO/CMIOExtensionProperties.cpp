/*
 * Reads and writes property values by wrapping them in Foundation objects inside property states.
 * Setters turn a C++ value into an NSString, NSNumber or NSDictionary and pass it to
 * setPropertyState, where an absent value arrives as a null state and removes the key. Getters go
 * the other way through propertyState and a dynamic_cast, so a missing key and a value of another
 * type look the same to the caller.
 */
#include "CoreMediaIO/CMIOExtensionProperties.h"

void CMIOExtensionProperties::setPropertyState(Ref<CMIOExtensionPropertyState> state,
                                               const CMIOExtensionProperty& property) {
  if (state) {
    states_[property] = std::move(state);
  } else {
    states_.erase(property);
  }
}

CMIOExtensionPropertyState* CMIOExtensionProperties::propertyState(
    const CMIOExtensionProperty& property) const {
  auto found = states_.find(property);
  // Borrowed: the map keeps the reference.
  return found == states_.end() ? nullptr : found->second.get();
}

std::optional<std::string> CMIOExtensionProperties::textValue(const CMIOExtensionProperty& property) const {
  CMIOExtensionPropertyState* state = propertyState(property);
  auto* text = state ? dynamic_cast<NSString*>(state->value()) : nullptr;
  if (!text) return std::nullopt;
  return text->string();
}

std::optional<std::int64_t> CMIOExtensionProperties::integerValue(
    const CMIOExtensionProperty& property) const {
  CMIOExtensionPropertyState* state = propertyState(property);
  // The cast gives null for an NSString, so text is not parsed as a number.
  auto* number = state ? dynamic_cast<NSNumber*>(state->value()) : nullptr;
  if (!number) return std::nullopt;
  return number->longLongValue();
}

void CMIOExtensionProperties::setTextValue(const CMIOExtensionProperty& property,
                                           std::optional<std::string> value) {
  setPropertyState(value ? make<CMIOExtensionPropertyState>(make<NSString>(std::move(*value))) : nullptr,
                   property);
}

void CMIOExtensionProperties::setIntegerValue(const CMIOExtensionProperty& property,
                                              std::optional<std::int64_t> value) {
  // Zero is stored like any other number; only nullopt removes the key.
  setPropertyState(value ? make<CMIOExtensionPropertyState>(NSNumber::numberWithLongLong(*value)) : nullptr,
                   property);
}

CMTime CMIOExtensionStreamProperties::frameDuration() const {
  CMIOExtensionPropertyState* state = propertyState(CMIOExtensionPropertyStreamFrameDuration);
  auto* dictionary = state ? dynamic_cast<NSDictionary*>(state->value()) : nullptr;
  // A dictionary that lacks one of the time's fields also reads as kCMTimeInvalid.
  return dictionary ? CMTimeMakeFromDictionary(dictionary) : kCMTimeInvalid;
}

void CMIOExtensionStreamProperties::setFrameDuration(CMTime duration) {
  // 1/30 is stored as value 1, timescale 30, flags 1, epoch 0. The copy function hands its
  // reference to the caller, so it is adopted, not retained again.
  setPropertyState(CMTIME_IS_VALID(duration)
                       ? make<CMIOExtensionPropertyState>(
                             Ref<NSDictionary>::adopt(CMTimeCopyAsDictionary(duration, kCFAllocatorDefault)))
                       : nullptr,
                   CMIOExtensionPropertyStreamFrameDuration);
}
