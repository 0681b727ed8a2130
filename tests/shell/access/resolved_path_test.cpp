// The path resolver every scoped service checks and acts through, over a small tree with
// links in and out of it.
#include "shell/access/resolved_path.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>

namespace resolved_path_test {

using namespace quorvane;

namespace {
namespace fs = std::filesystem;
using shell::FinalLink;
using testsupport::TempDir;
using testsupport::write_text;

struct Tree {
  TempDir tmp;
  fs::path root, in, out;
  Tree() {
    // The tree's own folder may lie behind a link (/tmp on some systems): compare against its real path.
    root = fs::canonical(tmp.path());
    in = root / "in";
    out = root / "out";
    fs::create_directories(in / "sub");
    fs::create_directories(out);
    write_text(in / "inside.txt", "inside");
    write_text(out / "secret.txt", "secret");
    fs::create_symlink(out / "secret.txt", in / "link_out");
    fs::create_symlink("inside.txt", in / "link_in");
    fs::create_symlink(out, in / "dir_out");
    fs::create_symlink("sub/..", in / "dots");
    fs::create_symlink("loop", in / "loop");
    fs::create_symlink(in / "gone", in / "dangling");
  }
};

std::optional<fs::path> resolved(const std::string& raw, FinalLink link = FinalLink::Follow) {
  auto r = shell::resolve_path(raw, link);
  if (!r) return std::nullopt;
  return r->path();
}
}  // namespace

TEST(ResolvedPath, WhatEachPathResolvesTo) {
  Tree t;
  const std::string in = t.in.string();
  struct Case {
    std::string raw;
    std::optional<fs::path> expected;  // nullopt: refused
  } cases[] = {
      {in + "/inside.txt", t.in / "inside.txt"},
      {in + "//sub/./../inside.txt", t.in / "inside.txt"},  // ".." out of a folder that exists
      {in + "/link_in", t.in / "inside.txt"},
      {in + "/link_out", t.out / "secret.txt"},            // links are followed: the check sees where they lead
      {in + "/dir_out/secret.txt", t.out / "secret.txt"},
      {in + "/dots/inside.txt", t.in / "inside.txt"},      // ".." inside a link's text, from where the link lies
      {in + "/dir_out/../in/inside.txt", t.in / "inside.txt"},  // ".." after a link: out of what it led to
      {in + "/new/deeper", t.in / "new/deeper"},           // missing entries are kept as given
      {in + "/dangling", t.in / "gone"},
      {in + "/sub/", t.in / "sub"},
      {"/..", fs::path("/")},
      // The forms that once passed the check while the kernel then followed the link.
      {in + "/nope/../link_out", std::nullopt},
      {in + "/inside.txt/../link_out", std::nullopt},
      {in + "/nope/x/../../inside.txt", std::nullopt},
      {in + "/loop", std::nullopt},
      {"relative/path", std::nullopt},
      {"", std::nullopt},
      {std::string("/tmp\0/x", 7), std::nullopt},
      {"/" + std::string(shell::kMaxCallPathBytes, 'a'), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(resolved(c.raw), c.expected) << c.raw;
  // Kept, the final link is the entry itself; links above it are still followed.
  EXPECT_EQ(resolved(in + "/link_out", FinalLink::Keep), t.in / "link_out");
  EXPECT_EQ(resolved(in + "/dir_out/secret.txt", FinalLink::Keep), t.out / "secret.txt");
}

TEST(ResolvedPath, ActsThroughTheFolderItChecked) {
  Tree t;
  auto file = shell::resolve_path((t.in / "link_in").string(), FinalLink::Follow);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->name(), "inside.txt");
  // The folder the walk opened stays the one acted in, even if its name is moved away and
  // a link to elsewhere put in its place.
  fs::rename(t.in, t.root / "moved");
  fs::create_symlink(t.out, t.in);
  write_text(t.out / "inside.txt", "outside");
  auto fd = file->open(O_RDONLY);
  ASSERT_TRUE(fd) << fd.error();
  char buf[16] = {};
  ASSERT_EQ(::read(fd->get(), buf, sizeof buf), 6);
  EXPECT_EQ(std::string(buf), "inside");

  // A link put where the final entry was is not followed.
  auto again = shell::resolve_path((t.root / "moved/sub/x").string(), FinalLink::Follow);
  ASSERT_TRUE(again);
  fs::create_symlink(t.out / "secret.txt", t.root / "moved/sub/x");
  EXPECT_FALSE(again->open(O_RDONLY));

  // Missing folders are made below the deepest that exists, owner-only.
  auto deep = shell::resolve_path((t.root / "moved/a/b/c").string(), FinalLink::Follow);
  ASSERT_TRUE(deep);
  EXPECT_LT(deep->parent(), 0);
  ASSERT_TRUE(deep->create_folders());
  EXPECT_TRUE(fs::is_directory(t.root / "moved/a/b/c"));
  EXPECT_EQ(fs::status(t.root / "moved/a/b").permissions(), fs::perms::owner_all);
}

// A refusal is the path's own form; a system failure is a cause of its own, with the
// code the kernel would give either way.
TEST(ResolvedPath, WhyAPathIsNotResolved) {
  Tree t;
  const std::string in = t.in.string();
  using Kind = shell::PathFault::Kind;
  struct Case {
    std::string raw;
    Kind kind;
    int code;
  } cases[] = {
      {"relative/path", Kind::Refused, EINVAL},
      {"", Kind::Refused, ENOENT},
      {"/" + std::string(shell::kMaxCallPathBytes, 'a'), Kind::Refused, ENAMETOOLONG},
      {in + "/nope/../inside.txt", Kind::Refused, ENOENT},
      {in + "/inside.txt/../inside.txt", Kind::Refused, ENOTDIR},
      {in + "/loop", Kind::System, ELOOP},
  };
  for (const auto& c : cases) {
    auto r = shell::resolve_path(c.raw, FinalLink::Follow);
    ASSERT_FALSE(r) << c.raw;
    EXPECT_EQ(r.error().kind, c.kind) << c.raw;
    EXPECT_EQ(r.error().code, c.code) << c.raw;
  }
}

// A path ending in "/" (or "/.") names a folder: it opens only a folder and makes no file.
TEST(ResolvedPath, ATrailingSlashNamesAFolder) {
  Tree t;
  struct Case {
    std::string raw;
    bool dir_only;
  } cases[] = {{t.in.string() + "/sub/", true},    {t.in.string() + "/sub/.", true},
               {t.in.string() + "/sub", false},    {t.in.string() + "/inside.txt/", true},
               {t.in.string() + "/new/", true},    {t.in.string() + "/dir_out/", true}};
  for (const auto& c : cases) {
    auto r = shell::resolve_path(c.raw, FinalLink::Follow);
    ASSERT_TRUE(r) << c.raw;
    EXPECT_EQ(r->dir_only(), c.dir_only) << c.raw;
  }
  auto file = shell::resolve_path(t.in.string() + "/inside.txt/", FinalLink::Follow);
  EXPECT_EQ(file->open(O_RDONLY).error(), ENOTDIR);
  EXPECT_EQ(file->entry_status().error(), ENOTDIR);
  auto fresh = shell::resolve_path(t.in.string() + "/new/", FinalLink::Follow);
  EXPECT_EQ(fresh->open(O_WRONLY | O_CREAT, 0600).error(), EISDIR);
  EXPECT_FALSE(fs::exists(t.in / "new"));
  auto folder = shell::resolve_path(t.in.string() + "/sub/", FinalLink::Follow);
  EXPECT_TRUE(folder->open(O_RDONLY));
}

}  // namespace resolved_path_test
