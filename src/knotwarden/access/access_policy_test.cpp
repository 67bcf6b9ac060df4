/*
 * Checks the policy's mask arithmetic, its refusal texts and the handing over of its file root.
 * The rule tests work on values alone and compare masks with bits written out by hand, so a change
 * in the order of actions or resources shows up here. The file root test needs a real directory,
 * which its fixture makes before the test and removes afterwards.
 */
#include "knotwarden/access/access_policy.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

namespace knotwarden::access {
namespace {

namespace fs = std::filesystem;

TEST(AccessRules, WordsToMask) {
  // Definition is resource 4, so "*" sets bit 4 of each action's group of six: 4, 10, 16 and on to
  // 34.
  EXPECT_EQ(access_rules_mask("*", "definition").value(),
            (1ULL << 4) | (1ULL << 10) | (1ULL << 16) | (1ULL << 22) | (1ULL << 28) | (1ULL << 34));
  EXPECT_EQ(access_rules_mask("read", "*").value(), 0x3FULL);
  EXPECT_EQ(access_rules_mask("*", "*").value(), AccessPolicy::kAllBits);
  const auto bad = access_rules_mask("write", "data");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(),
            "unknown action 'write'; expected '*' or one of 'read', 'create', 'update', "
            "'delete', 'execute', 'custom'");
  // The capital letter alone makes the word unknown.
  EXPECT_EQ(access_rules_mask("read", "Data").error(),
            "unknown resource 'Data'; expected '*' or one of 'data', 'schema', 'file', 'option', "
            "'definition', 'custom'");
}

TEST(AccessRules, AuthorizeNamesActionAndResource) {
  const AccessPolicy policy(access_rules_mask("create", "definition").value());
  AccessRequestBuf create{ActionKind::kCreate, "",
                          error::AccessResource{error::AccessResource::Definition{1, "q"}}};
  EXPECT_EQ(policy_authorize(policy, create), std::nullopt);
  AccessRequestBuf update = create;
  // The policy holds only bit 10 (1 * 6 + 4); update on the same definition needs bit 16.
  update.action = ActionKind::kUpdate;
  EXPECT_EQ(policy_authorize(policy, update),
            "the host's access policy does not allow Update on Definition");
  // The custom action's own name, "frob", does not appear in the reason.
  AccessRequestBuf custom{ActionKind::kCustom, "frob",
                          error::AccessResource{error::AccessResource::File{"x"}}};
  EXPECT_EQ(policy_authorize(AccessPolicy::read_only(), custom),
            "the host's access policy does not allow Custom on File");
}

TEST(AccessRules, ReadOnlyReadsAndRunsDefinitionsButNoFiles) {
  const AccessPolicy ro = AccessPolicy::read_only();
  // 0x13 is bits 0, 1 and 4, the three reads; 0x10000000 is bit 28, execute on definition (4 * 6 +
  // 4).
  EXPECT_EQ(ro.mask(), 0x10000013u);
  EXPECT_EQ(ro.file_root(), std::nullopt);
  EXPECT_EQ(ro.mask(), access_rules_mask("read", "data").value() |
                           access_rules_mask("read", "schema").value() |
                           access_rules_mask("read", "definition").value() |
                           access_rules_mask("execute", "definition").value());
  for (const ResourceKind r : {ResourceKind::kFile, ResourceKind::kOption, ResourceKind::kCustom}) {
    EXPECT_FALSE(ro.allows(ActionKind::kRead, r)) << resource_word(r);
  }
  EXPECT_FALSE(ro.allows(ActionKind::kDelete, ResourceKind::kData));
}

class FileRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running side by side out of each other's directory.
    root_ = fs::temp_directory_path() / ("kw_policy_root_" + std::to_string(::getpid()));
    fs::create_directories(root_ / "sub");
    // Resolved paths come back with links followed, and the temporary directory may itself lie
    // behind a link, so expectations are built from this form. fs::canonical needs an existing
    // path, hence the directories are created first.
    canon_ = fs::canonical(root_);
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
  fs::path canon_;
};

// The confinement itself is tested with the OS layer; here the policy only
// has to hand its root over, or answer the path unchanged without one.
TEST_F(FileRootTest, PolicyConfinesToItsRoot) {
  const AccessPolicy policy = AccessPolicy::allow_all().with_file_root(root_.string());
  // No a.json is ever created: a path whose last part does not exist yet still resolves, as long
  // as it stays inside the root.
  EXPECT_EQ(resolve_in_file_root(policy, "sub/a.json").value(), (canon_ / "sub" / "a.json").string());
  EXPECT_EQ(resolve_in_file_root(policy, "../escape.txt").error(),
            "'../escape.txt' is outside the file root '" + canon_.string() + "'");
  EXPECT_EQ(resolve_in_file_root(AccessPolicy::allow_all(), "../x").value(), "../x");
}

}  // namespace
}  // namespace knotwarden::access
