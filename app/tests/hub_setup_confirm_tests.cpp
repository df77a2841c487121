// vadu_setup_proposal_confirm through the dispatcher: the three texts reach the confirmation,
// an argument of another type runs no body.
#include <gtest/gtest.h>

#include "app/tests/hub_command_rig.hpp"
#include "hub/setup_tools/setup_proposals.hpp"

namespace pellacrest::app {
namespace {

using testing::Json;

// A confirmation the body turns down still resolves, with an error object as its value, while a
// wrongly typed argument leaves the call unresolved.
TEST(SetupConfirmCommand, ForwardsItsArgumentsAndAnswersTheOutcome) {
  testing::HubCommandRig rig;
  rig.open();
  // Two spaces count as no id, and a null password passes the argument check, so the answer comes
  // from the body.
  const Json blank = rig.ok("vadu_setup_proposal_confirm", Json{{"id", "  "}, {"password", nullptr}});
  EXPECT_EQ(blank.value("error_code", ""), "invalid_request");
  EXPECT_EQ(blank.value("message", ""), "id is required");

  std::string kind = "line_policy";
  Json args{{"enabled", true}};
  auto create = hub::setup_proposal_create(rig.state, hub::SetupCaller::chat(), std::move(kind), std::move(args),
                                           Json::object(), std::nullopt);
  auto made = rig.runtime.block_on(std::move(create));
  ASSERT_TRUE(made) << made.error().message;
  const std::string id = made->value("proposalId", "");

  // The number 7 stops this call before the body, so the proposal is still open for the
  // confirmation that follows.
  EXPECT_FALSE(rig.hub("vadu_setup_proposal_confirm", Json{{"id", id}, {"password", 7}}).resolved);
  // The leading space is trimmed before the lookup, as the answer's id shows, and the unknown
  // smtpPassword key changes nothing.
  const Json answer = rig.ok("vadu_setup_proposal_confirm", Json{{"id", " " + id}, {"smtpPassword", "ignored"}});
  EXPECT_EQ(answer.dump(), Json({{"ok", true},
                                 {"id", id},
                                 {"state", "applied"},
                                 {"result", {{"lineOn", true}, {"lineEnabled", true}}}})
                               .dump());
}

}  // namespace
}  // namespace pellacrest::app
