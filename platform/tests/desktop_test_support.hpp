// Small helpers for the desktop framework tests: a Brotli-compressed table built at run time
// and a headless app whose loop runs on a thread of the test.
#pragma once

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <brotli/encode.h>

#include "platform/desktop/asset_protocol.hpp"
#include "platform/desktop/headless_backend.hpp"

namespace pellacrest::platform::desktop::testing {

inline std::vector<std::uint8_t> brotli(std::string_view text) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
  std::size_t size = out.size();
  BrotliEncoderCompress(5, 22, BROTLI_MODE_GENERIC, text.size(),
                        reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data());
  out.resize(size);
  return out;
}

// Owns the compressed bytes and the entries that point at them.
struct OwnedTable {
  std::vector<std::string> keys;
  std::vector<std::vector<std::uint8_t>> data;
  std::vector<AssetEntry> entries;
  std::vector<std::string_view> script_hashes;
  std::vector<std::string_view> page_hash_storage;
  std::vector<PageHashes> pages;
  AssetTable table;

  // files: sorted (key, content); a content of "!corrupt" stores bytes that do not decompress.
  explicit OwnedTable(std::vector<std::pair<std::string, std::string>> files,
                      std::vector<std::string_view> hashes = {}) {
    for (auto& [key, content] : files) {
      keys.push_back(key);
      if (content == "!corrupt") data.push_back({0x1b, 0xff, 0x00, 0x42});
      else data.push_back(brotli(content));
    }
    for (std::size_t i = 0; i < keys.size(); ++i) {
      entries.push_back(AssetEntry{keys[i], data[i].data(), data[i].size()});
    }
    script_hashes = std::move(hashes);
    table.entries = entries;
    table.script_hashes = script_hashes;
  }
};

// A headless app whose loop runs on its own thread for the test's lifetime.
struct RunningHeadless {
  std::unique_ptr<HeadlessApp> app;
  std::thread loop;
  int exit_code = -1;

  explicit RunningHeadless(AppConfig config) : app(std::make_unique<HeadlessApp>(std::move(config))) {
    loop = std::thread([this] { exit_code = app->run(nullptr); });
    // Wait until the loop owns the main thread, so window calls do not run on the test thread.
    while (app->on_main_thread() || !started()) std::this_thread::yield();
  }
  bool started() {
    auto done = std::make_shared<std::promise<void>>();
    auto f = done->get_future();
    app->post([done] { done->set_value(); });
    return f.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  }
  ~RunningHeadless() {
    app->exit(0);
    loop.join();
  }
};

}  // namespace pellacrest::platform::desktop::testing
