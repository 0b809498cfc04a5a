#pragma once

// One set of real stores for a whole test program: started before its first test, stopped
// after its last, as starting a store takes about a second.
//
//   struct Stores { std::unique_ptr<testutil::Prometheus> prometheus; … };
//   base::Result<void> startStores(Stores& s) { … }   // starts and loads them
//   testutil::SharedStores<Stores> stores(startStores);
//   …in a test: ASSERT_TRUE(stores.ready()); stores->prometheus->url() …

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "lib/base/error.hpp"

namespace testutil {

template <class S>
class SharedStores {
 public:
  using Start = base::Result<void> (*)(S&);

  // Registers the start with the test program; a failed start fails every test that asks.
  explicit SharedStores(Start start) {
    ::testing::AddGlobalTestEnvironment(new Environment(*this, start));
  }
  SharedStores(const SharedStores&) = delete;
  SharedStores& operator=(const SharedStores&) = delete;

  // Success once the stores started; otherwise why not, for ASSERT_TRUE.
  ::testing::AssertionResult ready() const {
    if (!stores_) return ::testing::AssertionFailure() << "the stores were never started";
    if (!failure_.empty()) return ::testing::AssertionFailure() << failure_;
    return ::testing::AssertionSuccess();
  }

  S* operator->() const { return stores_.get(); }

 private:
  class Environment : public ::testing::Environment {
   public:
    Environment(SharedStores& owner, Start start) : owner_(owner), start_(start) {}
    void SetUp() override {
      owner_.stores_ = std::make_unique<S>();
      if (auto ok = start_(*owner_.stores_); !ok) owner_.failure_ = ok.error().text;
    }
    void TearDown() override { owner_.stores_.reset(); }

   private:
    SharedStores& owner_;
    Start start_;
  };

  std::unique_ptr<S> stores_;
  std::string failure_;  // why the stores are not there
};

}  // namespace testutil
