/*
 * Carries the property values of providers, devices and streams as a map from text key to property
 * state. The base class owns the map and does the untyped work; each subclass adds typed accessors
 * for keys of its own kind of object. Absence is part of the data: a key that is not in the map
 * reads as nullopt, null or kCMTimeInvalid, and setting an absent value removes the key. The map
 * has no lock, so threads that share an object must coordinate their changes.
 */
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "CoreMedia/CoreMedia.h"
#include "Foundation/Foundation.h"

// Property keys name what a client may ask of a provider, device or stream.
using CMIOExtensionProperty = std::string;
using CMIOExtensionPropertySet = std::set<CMIOExtensionProperty, std::less<>>;

// The prefix tells which kind of object a key belongs to. Being inline, each key is one object
// shared by the whole program.
inline const CMIOExtensionProperty CMIOExtensionPropertyProviderName = "provider.name";
inline const CMIOExtensionProperty CMIOExtensionPropertyProviderManufacturer = "provider.manufacturer";
inline const CMIOExtensionProperty CMIOExtensionPropertyDeviceModel = "device.model";
inline const CMIOExtensionProperty CMIOExtensionPropertyDeviceTransportType = "device.transportType";
inline const CMIOExtensionProperty CMIOExtensionPropertyStreamActiveFormatIndex = "stream.activeFormatIndex";
inline const CMIOExtensionProperty CMIOExtensionPropertyStreamFrameDuration = "stream.frameDuration";
// The stream.sink keys have no typed accessors in CMIOExtensionStreamProperties; their states are
// read and set by key.
inline const CMIOExtensionProperty CMIOExtensionPropertyStreamSinkBufferQueueSize = "stream.sink.bufferQueueSize";
inline const CMIOExtensionProperty CMIOExtensionPropertyStreamSinkBuffersRequiredForStartup =
    "stream.sink.buffersRequiredForStartup";
inline const CMIOExtensionProperty CMIOExtensionPropertyStreamSinkBufferUnderrunCount =
    "stream.sink.bufferUnderrunCount";
inline const CMIOExtensionProperty CMIOExtensionPropertyStreamSinkEndOfData = "stream.sink.endOfData";

// One property's value, with optional attributes (such as a range of allowed values).
class CMIOExtensionPropertyState final : public NSObject {
 public:
  // explicit keeps a bare object from turning into a state by itself.
  explicit CMIOExtensionPropertyState(Ref<NSObject> value, Ref<NSDictionary> attributes = nullptr)
      : value_(std::move(value)), attributes_(std::move(attributes)) {}

  NSObject* value() const { return value_.get(); }
  // Null when the state was made without attributes.
  NSDictionary* attributes() const { return attributes_.get(); }

 private:
  Ref<NSObject> value_;
  Ref<NSDictionary> attributes_;
};

using CMIOExtensionPropertyStateDictionary =
    std::map<CMIOExtensionProperty, Ref<CMIOExtensionPropertyState>, std::less<>>;

// The answer to a property query, or the values of a set request: a dictionary of
// property states. The typed accessors of the subclasses read and write that dictionary.
class CMIOExtensionProperties : public NSObject {
 public:
  // The live map, not a copy: later sets show through the reference, and removing an entry
  // invalidates iterators to it.
  const CMIOExtensionPropertyStateDictionary& propertiesDictionary() const { return states_; }
  void setPropertyState(Ref<CMIOExtensionPropertyState> state, const CMIOExtensionProperty& property);
  // The state of `property`, or nothing when it is not set.
  CMIOExtensionPropertyState* propertyState(const CMIOExtensionProperty& property) const;

 protected:
  // Protected, so that objects are made through a subclass. The dictionary is taken as it is: a
  // null state in it stays as an entry, though propertyState reports it like a missing key.
  explicit CMIOExtensionProperties(CMIOExtensionPropertyStateDictionary dictionary)
      : states_(std::move(dictionary)) {}

  std::optional<std::string> textValue(const CMIOExtensionProperty& property) const;
  std::optional<std::int64_t> integerValue(const CMIOExtensionProperty& property) const;
  void setTextValue(const CMIOExtensionProperty& property, std::optional<std::string> value);
  void setIntegerValue(const CMIOExtensionProperty& property, std::optional<std::int64_t> value);

 private:
  CMIOExtensionPropertyStateDictionary states_;
};

// Typed access to the two provider keys; other keys in the dictionary are kept as they are.
class CMIOExtensionProviderProperties final : public CMIOExtensionProperties {
 public:
  explicit CMIOExtensionProviderProperties(CMIOExtensionPropertyStateDictionary dictionary)
      : CMIOExtensionProperties(std::move(dictionary)) {}

  std::optional<std::string> name() const { return textValue(CMIOExtensionPropertyProviderName); }
  void setName(std::optional<std::string> name) { setTextValue(CMIOExtensionPropertyProviderName, std::move(name)); }
  std::optional<std::string> manufacturer() const {
    return textValue(CMIOExtensionPropertyProviderManufacturer);
  }
  void setManufacturer(std::optional<std::string> manufacturer) {
    setTextValue(CMIOExtensionPropertyProviderManufacturer, std::move(manufacturer));
  }
};

// The model is text and the transport type an integer. A state of the wrong type reads as nullopt
// through its accessor but stays in the map.
class CMIOExtensionDeviceProperties final : public CMIOExtensionProperties {
 public:
  explicit CMIOExtensionDeviceProperties(CMIOExtensionPropertyStateDictionary dictionary)
      : CMIOExtensionProperties(std::move(dictionary)) {}

  std::optional<std::string> model() const { return textValue(CMIOExtensionPropertyDeviceModel); }
  void setModel(std::optional<std::string> model) { setTextValue(CMIOExtensionPropertyDeviceModel, std::move(model)); }
  std::optional<std::int64_t> transportType() const {
    return integerValue(CMIOExtensionPropertyDeviceTransportType);
  }
  void setTransportType(std::optional<std::int64_t> transportType) {
    setIntegerValue(CMIOExtensionPropertyDeviceTransportType, transportType);
  }
};

// Unlike the format index, the frame duration signals absence with an invalid CMTime instead of an
// optional.
class CMIOExtensionStreamProperties final : public CMIOExtensionProperties {
 public:
  explicit CMIOExtensionStreamProperties(CMIOExtensionPropertyStateDictionary dictionary)
      : CMIOExtensionProperties(std::move(dictionary)) {}

  std::optional<std::int64_t> activeFormatIndex() const {
    return integerValue(CMIOExtensionPropertyStreamActiveFormatIndex);
  }
  // Setting 2 stores an NSNumber, and activeFormatIndex() then returns 2. The index is not
  // compared with the stream's formats here.
  void setActiveFormatIndex(std::optional<std::int64_t> index) {
    setIntegerValue(CMIOExtensionPropertyStreamActiveFormatIndex, index);
  }
  // kCMTimeInvalid when not set.
  CMTime frameDuration() const;
  // An invalid time removes the key, so passing kCMTimeInvalid clears the setting.
  void setFrameDuration(CMTime duration);
};
