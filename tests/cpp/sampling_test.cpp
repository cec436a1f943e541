// sampling_test.cpp: the collection loop's reservations, releases and size limit.
#include "sampling.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/test_panic.hpp"

namespace karvel {
namespace {

// A source of `count` elements that reports `remaining` as a counter (count - next) or, like an
// enumeration, always 0; it records its releases in `log`.
struct FakeSource {
  std::uint32_t count;
  bool counter;
  std::vector<std::string>* log;
  std::uint32_t next = 0;
  bool released = false;

  FakeSource(std::uint32_t n, bool is_counter, std::vector<std::string>* l)
      : count(n), counter(is_counter), log(l) {}
  FakeSource(FakeSource&& other) noexcept
      : count(other.count), counter(other.counter), log(other.log), next(other.next) {
    other.released = true;  // only the moved-to source releases
  }
  ~FakeSource() { release(); }

  bool advance() {
    if (next >= count) return false;
    ++next;
    return true;
  }
  std::uint32_t remaining() const { return counter ? count - next : 0; }
  void release() noexcept {
    if (!released) log->push_back("source");
    released = true;
  }
};

// An item that says when it is released.
struct Tracked {
  int value;
  std::vector<std::string>* log;
  Tracked(int v, std::vector<std::string>* l) : value(v), log(l) {}
  Tracked(Tracked&& other) noexcept : value(other.value), log(std::exchange(other.log, nullptr)) {}
  Tracked& operator=(Tracked&&) = delete;
  ~Tracked() {
    if (log != nullptr) log->push_back("item " + std::to_string(value));
  }
};

// Capacity after collecting from a source of n elements.
std::size_t capacity_for(std::uint32_t n, bool counter) {
  std::vector<std::string> log;
  FakeSource source(n, counter, &log);
  std::size_t capacity = 0;
  int made = 0;
  auto step = [&](FakeSource& s) -> std::optional<RmsdCostPair> {
    if (!s.advance()) return std::nullopt;
    ++made;
    return RmsdCostPair{0.0, 0.0};
  };
  std::vector<RmsdCostPair> items =
      collect_samples<VectorSink<RmsdCostPair>>(std::move(source), step);
  capacity = items.capacity();
  EXPECT_EQ(items.size(), n);
  EXPECT_EQ(made, static_cast<int>(n));
  EXPECT_EQ(log, std::vector<std::string>{"source"});
  return capacity;
}

struct CapacityCase {
  std::uint32_t n;
  bool counter;
  std::size_t capacity;
};

class collection_test : public ::testing::TestWithParam<CapacityCase> {};

TEST_P(collection_test, reserves_as_the_source_predicts) {
  const CapacityCase c = GetParam();
  EXPECT_EQ(capacity_for(c.n, c.counter), c.capacity);
}

INSTANTIATE_TEST_SUITE_P(cases, collection_test,
                         ::testing::Values(CapacityCase{0, true, 0}, CapacityCase{1, true, 4},
                                           CapacityCase{3, true, 4}, CapacityCase{4, true, 4},
                                           CapacityCase{10000, true, 10000},
                                           CapacityCase{0, false, 0}, CapacityCase{4, false, 4},
                                           CapacityCase{5, false, 8}, CapacityCase{9, false, 16},
                                           CapacityCase{17, false, 32}));

TEST(collection_test, abort_releases_the_source_before_the_items) {
  std::vector<std::string> log;
  FakeSource source(10, true, &log);
  int made = 0;
  auto step = [&](FakeSource& s) -> std::optional<Tracked> {
    if (!s.advance()) return std::nullopt;
    if (++made == 3) support::panic_silently("third sample");
    return Tracked(made, &log);
  };
  EXPECT_PANIC(collect_samples<VectorSink<Tracked>>(std::move(source), step), "third sample");
  EXPECT_EQ(log, (std::vector<std::string>{"source", "item 1", "item 2"}));
}

// A host whose check says stop from the thousandth item on.
int items_made = 0;
int checks = 0;
bool stop_from_item_1000() noexcept {
  ++checks;
  return items_made >= 1000;
}

TEST(collection_test, interruption_releases_the_source_before_the_items) {
  std::vector<std::string> log;
  FakeSource source(1000000, true, &log);
  items_made = 0;
  checks = 0;
  auto step = [&](FakeSource& s) -> std::optional<Tracked> {
    if (!s.advance()) return std::nullopt;
    return Tracked(++items_made, &log);
  };
  support::set_interrupt_check(stop_from_item_1000);
  EXPECT_THROW(collect_samples<VectorSink<Tracked>>(std::move(source), step), support::Interrupted);
  support::set_interrupt_check(nullptr);
  // The first item is checked at once; later checks space out while items come fast.
  ASSERT_GE(items_made, 1000);
  EXPECT_LT(items_made, 1000000);
  EXPECT_LT(checks, 100);
  std::vector<std::string> expected{"source"};
  for (int i = 1; i <= items_made; ++i) expected.push_back("item " + std::to_string(i));
  EXPECT_EQ(log, expected);
}

TEST(collection_test, too_many_items_abort_after_the_first_one) {
  std::vector<std::string> log;
  FakeSource source(UINT32_MAX, true, &log);
  int made = 0;
  auto step = [&](FakeSource& s) -> std::optional<Structure> {
    if (!s.advance()) return std::nullopt;
    ++made;
    return Structure{};
  };
  EXPECT_PANIC(collect_samples<VectorSink<Structure>>(std::move(source), step),
               "capacity overflow");
  EXPECT_EQ(made, 1);
  EXPECT_EQ(log, std::vector<std::string>{"source"});
}

TEST(collection_test, statistics_items_pass_the_limit_at_two_to_the_27th) {
  // 134217727 pairs of 16 bytes fit in 2147483640 bytes, 134217728 do not.
  EXPECT_NO_THROW(support::check_capacity(134217727, ITEM_BYTES<RmsdCostPair>));
  EXPECT_PANIC(support::check_capacity(134217728, ITEM_BYTES<RmsdCostPair>), "capacity overflow");
}

TEST(walk_to_structure_test, one_product_per_coordinate) {
  const coilwalk::Walk walk = {{0, 0, 0}, {2, -1, 0}};
  const Structure s = walk_to_structure(walk, -3.8);
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[1].x, -7.6);
  EXPECT_EQ(s[1].y, 3.8);
  EXPECT_TRUE(std::signbit(s[1].z));
  EXPECT_EQ(s.capacity(), 2u);
}

}  // namespace
}  // namespace karvel
