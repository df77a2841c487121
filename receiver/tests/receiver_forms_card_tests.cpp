// The card grammar over a table of accepted and refused cards.
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "receiver/types/card.hpp"

namespace pellacrest::receiver {
namespace {

using nlohmann::ordered_json;

TEST(ReceiverCard, AcceptsAndRefusesTheFixtureCards) {
  std::ifstream in(std::string(PELLACREST_TEST_DATA) + "/receiver/cards.json");
  std::stringstream ss;
  ss << in.rdbuf();
  const ordered_json cases = ordered_json::parse(ss.str());
  ASSERT_GT(cases.size(), 50u);
  for (const auto& c : cases) {
    auto r = card_validate(c["card"]);
    if (c["ok"].get<bool>()) {
      EXPECT_TRUE(r) << c["why"];
    } else {
      ASSERT_FALSE(r) << c["why"];
      EXPECT_EQ(r.error(), "invalid_card") << c["why"];
    }
  }
}

// Text bounds are UTF-16 units: a character outside the BMP takes two of the 32 of a name.
TEST(ReceiverCard, NameBoundCountsUtf16Units) {
  std::string emoji = "\xF0\x9F\x8E\x89";  // U+1F389
  std::string name;
  for (int i = 0; i < 16; ++i) name += emoji;
  ordered_json card = {{"t", "room.invite"}, {"rm", "rm_AbCdEfGhIjKlMnOpQrStUv"}, {"name", name},
                       {"link", "https://x"}};
  EXPECT_TRUE(card_validate(card));
  card["name"] = name + "a";
  EXPECT_FALSE(card_validate(card));
}

}  // namespace
}  // namespace pellacrest::receiver
