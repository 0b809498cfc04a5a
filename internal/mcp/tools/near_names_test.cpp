#include "internal/mcp/tools/near_names.hpp"

#include <gtest/gtest.h>

namespace tapwire::tools {
namespace {

TEST(NearNamesTest, CaseContainmentAndFewEditsClosestFirst) {
  struct Case {
    std::string want;
    std::vector<std::string> have;
    std::vector<std::string> near;
  };
  const Case cases[] = {
      {"acme", {"Globex", "Acme"}, {"Acme"}},
      {"voip_calls_totl", {"voip_calls_muted", "up", "voip_calls_total"}, {"voip_calls_total"}},
      {"sensor", {"sensor_ip", "operation_id", "sensor_id"}, {"sensor_ip", "sensor_id"}},
      {"sip", {"tapwire-sip", "SIP"}, {"SIP", "tapwire-sip"}},
      {"zzz", {"Acme"}, {}},
      {"x", {"x", "__name__"}, {}},
      // Short names are near almost anything: a one-letter tag is not near every long one,
      // and two short names two edits apart are not near.
      {"voip.call.status", {"a", "voip.call.state"}, {"voip.call.state"}},
      {"ab", {"xy", "AB"}, {"AB"}},
      {"abcd", {"abxy", "abce"}, {"abce"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(nearNames(c.want, c.have), c.near);
  }
}

}  // namespace
}  // namespace tapwire::tools
