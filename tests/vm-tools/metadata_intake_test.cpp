/*
 * Feeds JSON payloads to the metadata intake and reads the result back from the store they share.
 * A payload that is an object of texts replaces the store's whole content without a log line. A
 * payload of another shape is refused as a whole: the reason is logged and the earlier items stay.
 * The checks look at the keys in order, at single values or their error text, and at the log.
 */
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <memory>
#include <string>
#include <vector>

#include "metadata/metadata.h"
#include "metadata_service/host_intake.h"
#include "support/log_capture.h"

namespace vmtools::metadata_service {
namespace {

using testkit::LogCapture;

// An intake with a fresh store of its own.
class ProcessMetadata : public ::testing::Test {
 protected:
  std::vector<std::string> keys() const {
    auto got = store->GetMetadataKeys();
    return got ? *got : std::vector<std::string>{};
  }

  // A failed lookup comes back as its message behind "error: ", so one comparison can tell a
  // missing key from an empty text.
  std::string valueOf(const char* key) const {
    auto value = store->GetValueByKey(key);
    return value ? std::string(value->as_string()) : "error: " + value.error().Text();
  }

  void processMetadata(const boost::json::value& data) { intake.processMetadata(data); }

  std::shared_ptr<vmmeta::metadata::Store> store = std::make_shared<vmmeta::metadata::Store>();
  // Declared after the store because it is built from that pointer; both then work on the same
  // object.
  metadata_service::metadataIntake intake{store};
};

TEST_F(ProcessMetadata, ReplacesTheWholeStore) {
  LogCapture log;
  processMetadata(boost::json::parse(R"({"a":"1","b":"2"})"));
  EXPECT_EQ(keys(), (std::vector<std::string>{"a", "b"}));
  // "a" is gone, "b" has its new value and the keys follow the order of the payload. The listing
  // keeps the spelling "Region" although the lookup below ignores case.
  processMetadata(boost::json::parse(R"({"b":"3","Region":"eu","empty":""})"));
  EXPECT_EQ(keys(), (std::vector<std::string>{"b", "Region", "empty"}));
  EXPECT_EQ(valueOf("a"), "error: Unable to find metadata value by provided key a");
  EXPECT_EQ(valueOf("REGION"), "eu");
  EXPECT_EQ(valueOf("empty"), "");
  // The same member twice: one item, the last value.
  processMetadata(boost::json::parse(R"({"k":"first","k":"last"})"));
  EXPECT_EQ(keys(), (std::vector<std::string>{"k"}));
  EXPECT_EQ(valueOf("k"), "last");
  // An empty object is a valid payload: it clears the store instead of being ignored.
  processMetadata(boost::json::parse("{}"));
  EXPECT_EQ(valueOf("k"), "error: No metadata is provided.");
  EXPECT_EQ(log.Text(), "");  // success logs nothing
}

TEST_F(ProcessMetadata, OtherShapesLeaveTheStoreAndLogWhy) {
  struct Case {
    const char* payload;
    const char* logged;
  };
  // One bad member is enough to refuse the payload: in the case with "ok" and "n" the good text is
  // not stored either. The type names are those Go gives to decoded JSON, which is why the integer
  // 1 is a float64.
  const Case cases[] = {
      {R"(["a","b"])",
       "Ignoring vm_metadata: the payload is []interface {}, not an object of texts; the metadata "
       "stays as it was\n"},
      {R"("text")",
       "Ignoring vm_metadata: the payload is string, not an object of texts; the metadata stays "
       "as it was\n"},
      {"true",
       "Ignoring vm_metadata: the payload is bool, not an object of texts; the metadata stays as "
       "it was\n"},
      {R"({"ok":"x","n":1})",
       "Ignoring vm_metadata: the value of \"n\" is float64, not a text; the metadata stays as it "
       "was\n"},
      {R"({"nested":{"a":"b"}})",
       "Ignoring vm_metadata: the value of \"nested\" is map[string]interface {}, not a text; the "
       "metadata stays as it was\n"},
      {R"({"nil":null})",
       "Ignoring vm_metadata: the value of \"nil\" is <nil>, not a text; the metadata stays as it "
       "was\n"},
      {R"({"list":["a"]})",
       "Ignoring vm_metadata: the value of \"list\" is []interface {}, not a text; the metadata "
       "stays as it was\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    // The known content is put back before the capture starts, so the log holds what the refused
    // payload caused and nothing else.
    processMetadata(boost::json::parse(R"({"region":"eu"})"));
    LogCapture log;
    processMetadata(boost::json::parse(c.payload));
    EXPECT_EQ(log.Unstamped(), c.logged);
    EXPECT_EQ(keys(), (std::vector<std::string>{"region"}));
    EXPECT_EQ(valueOf("region"), "eu");
  }
}

}  // namespace
}  // namespace vmtools::metadata_service
