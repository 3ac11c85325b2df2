/*
 * Checks the extension's Info.plist and entitlements against each other and against the
 * identifiers compiled into the code. The fixture parses both files before each test, and its
 * helpers turn a missing or wrongly typed value into an empty string, so that a comparison fails
 * rather than the access. The team's prefix is not written down here: the tests take it from the
 * application group, up to the first dot. A second, parameterized suite gives the property-list
 * reader small documents to accept or refuse.
 */
#include <gtest/gtest.h>

#include "VelmCameraIdentifiers.h"
#include "main/support/PropertyList.h"
#include "support/CaseName.h"

namespace {

using camera_testing::PropertyListValue;
using camera_testing::readPropertyList;

const std::string kPackagingDir = VELM_PACKAGING_DIR;

class PackagingTest : public testing::Test {
 protected:
  void SetUp() override {
    std::optional<PropertyListValue> info = readPropertyList(kPackagingDir + "/Info.plist");
    std::optional<PropertyListValue> entitlements =
        readPropertyList(kPackagingDir + "/VelmCameraExtension.entitlements");
    // A fatal failure in SetUp keeps the test body from running, and returns before an empty
    // optional is dereferenced below.
    ASSERT_TRUE(info) << "Info.plist does not parse";
    ASSERT_TRUE(entitlements) << "the entitlements do not parse";
    info_ = std::move(*info);
    entitlements_ = std::move(*entitlements);
  }

  std::string infoString(std::string_view key) const {
    const PropertyListValue* value = info_.find(key);
    return value && value->string() ? *value->string() : std::string();
  }

  std::string applicationGroup() const {
    const PropertyListValue* groups = entitlements_.find("com.apple.security.application-groups");
    // Several groups give an empty string just as none does, since no single one could then supply
    // the prefix.
    if (!groups || !groups->array() || groups->array()->size() != 1) return {};
    const std::string* group = groups->array()->front().string();
    return group ? *group : std::string();
  }

  PropertyListValue info_;
  PropertyListValue entitlements_;
};

TEST_F(PackagingTest, EntitlementsAreTheSandboxAndExactlyOneApplicationGroup) {
  ASSERT_TRUE(entitlements_.dictionary());
  // Both entries are looked up below, so any further entitlement fails here.
  EXPECT_EQ(entitlements_.dictionary()->size(), 2u);
  const PropertyListValue* sandbox = entitlements_.find("com.apple.security.app-sandbox");
  ASSERT_NE(sandbox, nullptr);
  EXPECT_TRUE(std::holds_alternative<bool>(sandbox->value) && std::get<bool>(sandbox->value));
  const PropertyListValue* groups = entitlements_.find("com.apple.security.application-groups");
  ASSERT_TRUE(groups && groups->array());
  EXPECT_EQ(groups->array()->size(), 1u);
}

TEST_F(PackagingTest, GroupIsTheTeamAndTheHostsPrefix) {
  std::string group = applicationGroup();
  std::size_t dot = group.find('.');
  ASSERT_NE(dot, std::string::npos) << group;
  EXPECT_GT(dot, 0u);
  // Only the first dot separates: "TEAM.a.b" is cut at index 4 and leaves "a.b", which may hold
  // dots of its own.
  EXPECT_EQ(group.substr(dot + 1), VelmCameraIdentifiers::hostSigningIdentifier);
}

TEST_F(PackagingTest, BundleIdentifierIsThePrefixAndCameraExtension) {
  std::string group = applicationGroup();
  // Without a dot, find gives npos and npos + 1 wraps to 0, so the whole group would be taken as
  // the prefix.
  std::string prefix = group.substr(group.find('.') + 1);
  EXPECT_EQ(infoString("CFBundleIdentifier"), prefix + ".camera-extension");
  EXPECT_EQ(infoString("CFBundleExecutable"), "VelmCameraExtension");
  EXPECT_EQ(infoString("CFBundlePackageType"), "SYSX");
}

TEST_F(PackagingTest, MachServiceNameLiesWithinTheGroupUnderTheTeamsPrefix) {
  const PropertyListValue* extension = info_.find("CMIOExtension");
  ASSERT_TRUE(extension);
  const PropertyListValue* serviceValue = extension->find("CMIOExtensionMachServiceName");
  ASSERT_NE(serviceValue, nullptr);
  std::string serviceName = serviceValue->string() ? *serviceValue->string() : std::string();
  std::string group = applicationGroup();
  ASSERT_FALSE(group.empty());
  EXPECT_TRUE(serviceName.starts_with(group + ".")) << serviceName;
  // With the group "TEAM.a.b" and the bundle identifier "a.b.camera-extension", the service has to
  // be "TEAM.a.b.camera-extension".
  EXPECT_EQ(serviceName, group.substr(0, group.find('.') + 1) + infoString("CFBundleIdentifier"));
}

TEST_F(PackagingTest, RequiresMacOS13) { EXPECT_EQ(infoString("LSMinimumSystemVersion"), "13.0"); }

// The checks above rely on the reader refusing what a property-list parser refuses.
struct Document {
  const char* name;
  const char* text;
  bool parses;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of the
// struct's bytes.
void PrintTo(const Document& document, std::ostream* out) { *out << document.name; }

class PropertyListReaderTest : public testing::TestWithParam<Document> {};

TEST_P(PropertyListReaderTest, AcceptsOnlyWellFormedDocuments) {
  EXPECT_EQ(camera_testing::parsePropertyList(GetParam().text).has_value(), GetParam().parses);
}

INSTANTIATE_TEST_SUITE_P(
    Documents, PropertyListReaderTest,
    testing::Values(
        Document{"Dictionary", "<plist version=\"1.0\"><dict><key>a</key><string>x &amp; y</string></dict></plist>",
                 true},
        Document{"Nested", "<plist><dict><key>a</key><array><true/><integer>3</integer></array></dict></plist>", true},
        Document{"RepeatedKey", "<plist><dict><key>a</key><true/><key>a</key><false/></dict></plist>", false},
        Document{"Unterminated", "<plist><dict><key>a</key><true/></plist>", false},
        Document{"KeyWithoutValue", "<plist><dict><key>a</key></dict></plist>", false},
        Document{"UnknownEntity", "<plist><string>&nbsp;</string></plist>", false},
        Document{"TrailingText", "<plist><true/></plist>junk", false}),
    caseName);

}  // namespace
