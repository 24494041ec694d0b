#pragma once
// An application with the key-value store installed, whose data folder lies in a fresh
// temporary folder. Its automatic saves wait on `timer`, which moves only when a test moves it.

#include "shell/core/calls/events.hpp"
#include "shell/services/store/store_internal.hpp"
#include "tests/unit/shell/services/store/file_gate.hpp"
#include "tests/unit/shell/services/store/manual_store_timer.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <fstream>
#include <sstream>

class StoreFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    root = std::filesystem::temp_directory_path() /
           ("store_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root);
    setenv("HOME", root.c_str(), 1);
    setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    folder = root / "data" / "org.example.store";
    file = folder / "app_data.json";
    plugin = std::make_shared<shell::StorePlugin>(timer);
    app = std::make_shared<shell::App>();
    app->identifier = "org.example.store";
    app->events = std::make_shared<shell::EventBroadcaster>();
    app->plugins.push_back(plugin);
  }
  void TearDown() override {
    // A command's task may still hold the application for a moment after it answered.
    std::weak_ptr<shell::App> left = app;
    std::weak_ptr<shell::StorePlugin> left_plugin = plugin;
    app.reset();
    plugin.reset();
    for (int i = 0; i < 30000 && !(left.expired() && left_plugin.expired()); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(left.expired() && left_plugin.expired()) << "a task kept the application for 30 s";
    timer->forget_waiting();
    std::filesystem::remove_all(root);
  }

  shell::StoreHandle open(std::string_view name = "app_data.json") {
    auto store = shell::open_store(app, name);
    EXPECT_TRUE(store) << (store ? "" : store.error());
    return store ? *store : nullptr;
  }
  void put_file(const std::string& text, const std::filesystem::path& at = {}) {
    std::filesystem::create_directories(folder);
    std::ofstream(at.empty() ? file : at, std::ios::binary) << text;
  }
  // Holds file work of that kind on files named `file_name` until the test opens the gate.
  std::shared_ptr<FileGate> hold_file_work(FileGate::Work what, std::string file_name) {
    auto gate = std::make_shared<FileGate>(what, std::move(file_name));
    plugin->state().file_gate = [gate](FileGate::Work work, const std::string& path) { (*gate)(work, path); };
    return gate;
  }
  // The file names that the plug-in's registry knows.
  std::size_t known_stores() {
    std::lock_guard lock(plugin->state().mutex);
    return plugin->state().stores.size();
  }
  static std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::filesystem::path root, folder, file;
  std::shared_ptr<ManualStoreTimer> timer = std::make_shared<ManualStoreTimer>();
  std::shared_ptr<shell::StorePlugin> plugin;
  shell::AppHandle app;
};
