/*
 * Checks the two halves of the access policy: rule words turned into masks that then allow or
 * refuse requests, and file paths confined to a root. The path tests work on a real directory made
 * for each test, since resolution asks the file system about existing folders and links. Refusals
 * are compared by their message text, so a change of wording in the policy code shows up here.
 */
#include "knotwarden/error/access_policy.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace knotwarden::error {
namespace {

namespace fs = std::filesystem;

TEST(AccessRules, WordsToMask) {
  // Definition is resource 4, so "*" sets bit 4 in each group of six: 4, 10, 16, 22, 28 and 34.
  EXPECT_EQ(access_rules_mask("*", "definition").value(),
            (1ULL << 4) | (1ULL << 10) | (1ULL << 16) | (1ULL << 22) | (1ULL << 28) | (1ULL << 34));
  EXPECT_EQ(access_rules_mask("read", "*").value(), 0x3FULL);
  EXPECT_EQ(access_rules_mask("*", "*").value(), AccessPolicy::kAllBits);
  const auto bad = access_rules_mask("write", "data");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(),
            "unknown action 'write'; expected '*' or one of 'read', 'create', 'update', "
            "'delete', 'execute', 'custom'");
  // The words are case-sensitive.
  EXPECT_EQ(access_rules_mask("read", "Data").error(),
            "unknown resource 'Data'; expected '*' or one of 'data', 'schema', 'file', 'option', "
            "'definition', 'custom'");
}

TEST(AccessRules, AuthorizeNamesActionAndResource) {
  // Holds bit 1 * 6 + 4 = 10 and no other; the update below needs bit 16 and is refused.
  const AccessPolicy policy(access_rules_mask("create", "definition").value());
  AccessRequestBuf create{ActionKind::kCreate, "",
                          AccessResource{AccessResource::Definition{1, "q"}}};
  EXPECT_EQ(policy_authorize(policy, create), std::nullopt);
  AccessRequestBuf update = create;
  update.action = ActionKind::kUpdate;
  EXPECT_EQ(policy_authorize(policy, update),
            "the host's access policy does not allow Update on Definition");
  AccessRequestBuf custom{ActionKind::kCustom, "frob", AccessResource{AccessResource::File{"x"}}};
  // Custom on File is bit 5 * 6 + 2 = 32, beyond the read bits 0 to 5. The message says "Custom",
  // not "frob".
  EXPECT_EQ(policy_authorize(AccessPolicy::read_only(), custom),
            "the host's access policy does not allow Custom on File");
  EXPECT_TRUE(AccessPolicy::read_only().allows(ActionKind::kRead, ResourceKind::kCustom));
  EXPECT_FALSE(AccessPolicy::read_only().allows(ActionKind::kDelete, ResourceKind::kData));
}

class FileRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's directory.
    root_ = fs::temp_directory_path() / ("kw_root_" + std::to_string(::getpid()));
    fs::create_directories(root_ / "sub");
    // Taken after the directories exist, because canonical fails on a missing path. Expected
    // results use this form, as the temporary directory may itself be reached through a link.
    canon_ = fs::canonical(root_);
  }
  // remove_all deletes the link "out" itself and does not follow it into the temporary directory.
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
  fs::path canon_;
};

TEST_F(FileRootTest, ConfinesPathsToTheRoot) {
  const AccessPolicy policy = AccessPolicy::allow_all().with_file_root(root_.string());
  EXPECT_EQ(resolve_in_file_root(policy, "sub/a.json").value(), (canon_ / "sub" / "a.json").string());
  // "sub" exists but "new" does not, so the missing tail is appended to the canonical "sub".
  EXPECT_EQ(resolve_in_file_root(policy, "sub/../sub/./new/b.json").value(),
            (canon_ / "sub" / "new" / "b.json").string());
  EXPECT_EQ(resolve_in_file_root(policy, "../escape.txt").error(),
            "'../escape.txt' is outside the file root '" + canon_.string() + "'");
  // An absolute path takes the place of the root when joined; the next check shows one that leads
  // inside and is accepted.
  EXPECT_FALSE(resolve_in_file_root(policy, "/etc/passwd").has_value());
  EXPECT_EQ(resolve_in_file_root(policy, (canon_ / "sub").string()).value(),
            (canon_ / "sub").string());
  // A symbolic link inside the root that points outside is resolved first.
  fs::create_directory_symlink(fs::temp_directory_path(), root_ / "out");
  // Resolves to "x" in the temporary directory, which is the parent of the root.
  EXPECT_FALSE(resolve_in_file_root(policy, "out/x").has_value());
  // Without a root nothing changes; an unresolvable root is refused.
  EXPECT_EQ(resolve_in_file_root(AccessPolicy::allow_all(), "../x").value(), "../x");
  const AccessPolicy missing = AccessPolicy::allow_all().with_file_root("/no/such/dir/kw");
  const auto refused = resolve_in_file_root(missing, "a");
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().starts_with("the file root '/no/such/dir/kw' cannot be resolved: "));
}

}  // namespace
}  // namespace knotwarden::error
