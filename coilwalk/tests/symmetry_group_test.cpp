// coilwalk/tests/symmetry_group_test.cpp: the group tables, their algebra and the random draws.
#include "coilwalk/symmetry_group.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <set>
#include <span>

#include "coilwalk/lattice.hpp"
#include "coilwalk/random.hpp"
#include "support/test_panic.hpp"
#include "test_support.hpp"

namespace coilwalk {
namespace {

int determinant(const SymmetryMatrix& a) {
  const auto& m = a.m;
  return m[0] * (m[4] * m[8] - m[5] * m[7]) - m[1] * (m[3] * m[8] - m[5] * m[6]) +
         m[2] * (m[3] * m[7] - m[4] * m[6]);
}

bool signed_permutation(const SymmetryMatrix& a) {
  for (int i = 0; i < 3; ++i) {
    int row = 0;
    int column = 0;
    for (int j = 0; j < 3; ++j) {
      const int r = a.m[i * 3 + j];
      const int c = a.m[j * 3 + i];
      if (std::abs(r) > 1 || std::abs(c) > 1) return false;
      row += r != 0;
      column += c != 0;
    }
    if (row != 1 || column != 1) return false;
  }
  return true;
}

int minus_ones(const SymmetryMatrix& a) {
  return static_cast<int>(std::count(a.m.begin(), a.m.end(), -1));
}

struct GroupCase {
  const char* name;
  std::span<const SymmetryMatrix> group;
};

class group_test : public ::testing::TestWithParam<GroupCase> {};

TEST_P(group_test, element_zero_is_identity_and_all_are_distinct_signed_permutations) {
  const auto group = GetParam().group;
  EXPECT_EQ(group[0], (SymmetryMatrix{{1, 0, 0, 0, 1, 0, 0, 0, 1}}));
  std::set<std::array<std::int32_t, 9>> distinct;
  for (const auto& m : group) {
    EXPECT_TRUE(signed_permutation(m));
    distinct.insert(m.m);
  }
  EXPECT_EQ(distinct.size(), group.size());
}

TEST_P(group_test, closed_under_multiplication) {
  const auto group = GetParam().group;
  for (const auto& a : group) {
    for (const auto& b : group) {
      const SymmetryMatrix c = multiply(a, b);
      EXPECT_NE(std::find(group.begin(), group.end(), c), group.end());
    }
  }
}

TEST_P(group_test, rotations_first_then_reflections) {
  const auto group = GetParam().group;
  for (std::size_t i = 0; i < group.size(); ++i) {
    EXPECT_EQ(determinant(group[i]), i < group.size() / 2 ? 1 : -1) << "element " << i;
  }
}

TEST_P(group_test, transpose_undoes_the_matrix_under_wrapping) {
  const std::array<LatticePoint, 6> differences{{{1, -2, 3},
                                                 {INT32_MIN, INT32_MAX, 0},
                                                 {INT32_MIN, INT32_MIN, INT32_MIN},
                                                 {INT32_MAX, -1, INT32_MIN + 1},
                                                 {0, 0, 0},
                                                 {-65536, 65535, 7}}};
  for (const auto& m : GetParam().group) {
    for (const auto& d : differences) EXPECT_EQ(apply_transpose(m, apply(m, d)), d);
  }
}

INSTANTIATE_TEST_SUITE_P(tables, group_test,
                         ::testing::Values(GroupCase{"tetrahedral", TETRAHEDRAL_GROUP},
                                           GroupCase{"octahedral", OCTAHEDRAL_GROUP}),
                         [](const auto& info) { return std::string(info.param.name); });

// The twelve rotations opening both tables, written out.
constexpr std::array<SymmetryMatrix, 12> ROTATIONS{{
    {{1, 0, 0, 0, 1, 0, 0, 0, 1}},
    {{-1, 0, 0, 0, -1, 0, 0, 0, 1}},
    {{-1, 0, 0, 0, 1, 0, 0, 0, -1}},
    {{1, 0, 0, 0, -1, 0, 0, 0, -1}},
    {{0, 0, 1, 1, 0, 0, 0, 1, 0}},
    {{0, 0, 1, -1, 0, 0, 0, -1, 0}},
    {{0, 0, -1, -1, 0, 0, 0, 1, 0}},
    {{0, 0, -1, 1, 0, 0, 0, -1, 0}},
    {{0, 1, 0, 0, 0, 1, 1, 0, 0}},
    {{0, -1, 0, 0, 0, 1, -1, 0, 0}},
    {{0, 1, 0, 0, 0, -1, -1, 0, 0}},
    {{0, -1, 0, 0, 0, -1, 1, 0, 0}},
}};

TEST(symmetry_group_test, tables_open_with_the_twelve_rotations_in_order) {
  for (std::size_t i = 0; i < 12; ++i) {
    EXPECT_EQ(TETRAHEDRAL_GROUP[i], ROTATIONS[i]) << i;
    EXPECT_EQ(OCTAHEDRAL_GROUP[i], ROTATIONS[i]) << i;
  }
}

TEST(symmetry_group_test, check_entries) {
  EXPECT_EQ(TETRAHEDRAL_GROUP[12], (SymmetryMatrix{{0, 1, 0, 1, 0, 0, 0, 0, 1}}));
  EXPECT_EQ(TETRAHEDRAL_GROUP[23], (SymmetryMatrix{{0, 0, -1, 0, -1, 0, 1, 0, 0}}));
  EXPECT_EQ(OCTAHEDRAL_GROUP[12], (SymmetryMatrix{{0, 1, 0, 1, 0, 0, 0, 0, -1}}));
  EXPECT_EQ(OCTAHEDRAL_GROUP[24], (SymmetryMatrix{{-1, 0, 0, 0, -1, 0, 0, 0, -1}}));
  EXPECT_EQ(OCTAHEDRAL_GROUP[47], (SymmetryMatrix{{0, 0, 1, 0, 1, 0, 1, 0, 0}}));
}

TEST(symmetry_group_test, second_halves_follow_from_the_first) {
  for (std::size_t k = 0; k < 12; ++k) {
    const auto& t = ROTATIONS[k].m;
    EXPECT_EQ(TETRAHEDRAL_GROUP[12 + k],
              (SymmetryMatrix{{t[3], t[4], t[5], t[0], t[1], t[2], t[6], t[7], t[8]}}));
    EXPECT_EQ(OCTAHEDRAL_GROUP[12 + k],
              (SymmetryMatrix{{t[3], t[4], t[5], t[0], t[1], t[2], -t[6], -t[7], -t[8]}}));
  }
  for (std::size_t k = 0; k < 24; ++k) {
    for (std::size_t e = 0; e < 9; ++e) {
      EXPECT_EQ(OCTAHEDRAL_GROUP[24 + k].m[e], -OCTAHEDRAL_GROUP[k].m[e]);
    }
  }
}

TEST(symmetry_group_test, tetrahedral_group_is_the_even_sign_permutations) {
  for (const auto& m : TETRAHEDRAL_GROUP) EXPECT_EQ(minus_ones(m) % 2, 0);
}

TEST(symmetry_group_test, tetrahedral_group_maps_the_four_vectors_onto_themselves) {
  const auto& v = Tetrahedral::VECTORS;
  for (const auto& m : TETRAHEDRAL_GROUP) {
    std::set<std::tuple<int, int, int>> images;
    for (const auto& p : v) {
      const LatticePoint q = apply(m, p);
      EXPECT_NE(std::find(v.begin(), v.end(), q), v.end());
      images.insert(testing::key(q));
    }
    EXPECT_EQ(images.size(), 4u);
  }
}

TEST(symmetry_group_test, octahedral_group_keeps_every_other_lattice_vector_set) {
  auto check = [](const auto& v) {
    for (const auto& m : OCTAHEDRAL_GROUP) {
      for (const auto& p : v) EXPECT_NE(std::find(v.begin(), v.end(), apply(m, p)), v.end());
    }
  };
  check(Fcc::VECTORS);
  check(Bcc::VECTORS);
  check(Cubic::VECTORS);
}

TEST(random_test, empty_range_aborts) {
  RngHandle rng = thread_rng();
  EXPECT_PANIC(rng.gen_range(0, 0), "cannot sample empty range");
  EXPECT_PANIC(rng.gen_range(7, 3), "cannot sample empty range");
  EXPECT_EQ(rng.gen_range(41, 42), 41u);
  EXPECT_GE(rng.gen_range(4294967294u, 4294967295u), 4294967294u);
}

TEST(random_test, handles_share_one_generator_per_thread) {
  RngHandle a = thread_rng();
  const auto before = a.use_count();
  {
    RngHandle b = thread_rng();
    RngHandle c = b;
    EXPECT_EQ(a.use_count(), before + 2);
  }
  EXPECT_EQ(a.use_count(), before);
}

TEST(random_test, draws_are_uniform) {
  // 7 does not divide 2^32, so a biased reduction would show; 3 * 2^30 stresses the rejection.
  RngHandle rng = thread_rng();
  std::vector<std::uint64_t> counts(7, 0);
  for (int i = 0; i < 70000; ++i) ++counts[rng.gen_range(10, 17) - 10];
  EXPECT_GT(testing::uniform_p_value(counts), testing::SIGNIFICANCE);

  std::vector<std::uint64_t> thirds(3, 0);
  const std::uint32_t range = 3u << 30;
  for (int i = 0; i < 30000; ++i) ++thirds[rng.gen_range(0, range) / (1u << 30)];
  EXPECT_GT(testing::uniform_p_value(thirds), testing::SIGNIFICANCE);
}

TEST(random_test, random_element_draws_every_element_uniformly) {
  RngHandle rng = thread_rng();
  std::vector<std::uint64_t> counts(48, 0);
  for (int i = 0; i < 48000; ++i) {
    const SymmetryMatrix m = random_element(OCTAHEDRAL_GROUP, rng);
    ++counts[std::find(OCTAHEDRAL_GROUP.begin(), OCTAHEDRAL_GROUP.end(), m) -
             OCTAHEDRAL_GROUP.begin()];
  }
  EXPECT_GT(testing::uniform_p_value(counts), testing::SIGNIFICANCE);
}

// Eight draws of `rng` made in a forked child, read back through a pipe.
std::array<std::uint32_t, 8> draws_in_forked_child(RngHandle& rng) {
  std::array<std::uint32_t, 8> draws{};
  int fds[2];
  if (::pipe(fds) != 0) ADD_FAILURE() << "pipe failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    for (auto& draw : draws) draw = rng.next_u32();
    const bool written = ::write(fds[1], draws.data(), sizeof draws) == sizeof draws;
    ::_exit(written ? 0 : 1);
  }
  ::close(fds[1]);
  std::size_t got = 0;
  auto* bytes = reinterpret_cast<char*>(draws.data());
  while (got < sizeof draws) {
    const ssize_t n = ::read(fds[0], bytes + got, sizeof draws - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fds[0]);
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(got, sizeof draws);
  return draws;
}

TEST(random_test, forked_children_draw_their_own_streams) {
  // The handle is taken before the forks, as a pivot chain holds one through a whole call.
  RngHandle rng = thread_rng();
  rng.next_u32();
  const auto first = draws_in_forked_child(rng);
  const auto second = draws_in_forked_child(rng);
  std::array<std::uint32_t, 8> own{};
  for (auto& draw : own) draw = rng.next_u32();
  EXPECT_NE(first, own);
  EXPECT_NE(second, own);
  EXPECT_NE(first, second);
}

TEST(random_test, chi_square_tail_matches_scipy) {
  // scipy.stats.chi2.sf(x, df)
  struct Case {
    double x;
    int df;
    double sf;
  };
  for (const auto& c :
       {Case{3.0, 2, 0.22313016014842982}, Case{30.0, 10, 0.000856641210775301},
        Case{800.0, 725, 0.02724838424030553}, Case{900.0, 725, 9.022309243319658e-06},
        Case{150.0, 107, 0.0038795002978338285}}) {
    EXPECT_NEAR(testing::gamma_q(c.df / 2.0, c.x / 2.0) / c.sf, 1.0, 1e-9) << c.x << " " << c.df;
  }
}

}  // namespace
}  // namespace coilwalk
