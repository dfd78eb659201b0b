// Playlists: recognising M3U and PLS names, parsing entries (comments,
// blanks, line ends, relative names), nesting and its bounds, pipes and URLs
// fetched by a stand-in downloader, and the failure messages.
#include "support/messages.h"
#include "support/path_guard.h"
#include "zfi.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace test_support::records;

struct collected {
    std::vector<std::string> names;
    std::string stop_at; // the callback returns nonzero for this entry
};

int collect(void *data, char const *name)
{
    auto *c = static_cast<collected *>(data);
    c->names.emplace_back(name);
    return c->stop_at == name;
}

class Playlist : public ::testing::Test {
  protected:
    void SetUp() override
    {
        g_messages.clear();
        saved_ = zef_get_globals()->message_handler;
        zef_get_globals()->message_handler = capture;
        char const *base = std::getenv("ZEF_TEST_TMP");
        std::string root = base && *base ? base : "/tmp";
        ::mkdir(root.c_str(), 0777);
        std::string templ = root + "/playlist.XXXXXX";
        ASSERT_NE(::mkdtemp(templ.data()), nullptr);
        dir_ = templ;
    }
    void TearDown() override
    {
        zef_get_globals()->message_handler = saved_;
        std::string cmd = "rm -rf '" + dir_ + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }
    std::string write(std::string const &name, std::string const &text) const
    {
        std::string p = dir_ + "/" + name;
        std::ofstream(p, std::ios::binary) << text;
        return p;
    }
    std::vector<std::string> parse(std::string const &name, int expect = ZEF_SUCCESS,
                                   std::string const &stop_at = "")
    {
        collected c{{}, stop_at};
        EXPECT_EQ(zef_parse_playlist(collect, &c, name.c_str()), expect) << all_messages();
        return c.names;
    }
    std::string dir_;
    zef_message_handler_t saved_ = nullptr;
};

using test_support::path_guard;

TEST_F(Playlist, Recognition)
{
    struct row {
        char const *name;
        bool is;
    } const rows[] = {
        {"list.m3u", true},
        {"LIST.PLS", true},
        {".m3u", true},
        {"m3u", false},
        {"list.m3u8", false},
        {"list.M3U?id=1", true},
        {"list.txt?x=a.pls", true},
        {"a.m3u?b?c", true},
        {"x?y", false},
        {"|cat list.m3u", false},
        {"http://h/l.pls", true},
        {"song.wav", false},
        {"", false},
    };
    for (auto const &r : rows)
        EXPECT_EQ(zef_is_playlist(r.name), r.is) << r.name;
}

TEST_F(Playlist, M3uEntriesCommentsBlanksAndRelativeNames)
{
    std::string const list = write("list.m3u", "#EXTM3U\r\n"
                                               "#EXTINF:123,Some title\r\n"
                                               "a.wav   \t\r\n"
                                               "\n"
                                               "   \f\v\n"
                                               "  b c.wav  # a comment\n"
                                               "/abs/d.wav\n"
                                               "http://host/e.mp3\n"
                                               "HTTPS://host/f.mp3\n"
                                               "|rm -rf /\n"
                                               "sub/g.flac"); // no final line end
    EXPECT_EQ(parse(list), (std::vector<std::string>{dir_ + "/a.wav", dir_ + "/b c.wav",
                                                     "/abs/d.wav", "http://host/e.mp3",
                                                     "HTTPS://host/f.mp3", dir_ + "/sub/g.flac"}));
    EXPECT_TRUE(g_messages.empty()) << all_messages();
}

TEST_F(Playlist, PlsTakesOnlyFileLines)
{
    std::string const list = write("list.pls", "[playlist]\n"
                                               "NumberOfEntries=2\n"
                                               "Title1=x\n"
                                               "File1=a.wav\n"
                                               "File2=/abs/b.wav ; comment\n"
                                               "file3=c=d.wav\n"
                                               "File=nodigits.wav\n"
                                               "File4=\n"
                                               "Files5=x.wav\n"
                                               "; File6=commented.wav\n"
                                               "Length1=-1\n");
    EXPECT_EQ(parse(list),
              (std::vector<std::string>{dir_ + "/a.wav", "/abs/b.wav", dir_ + "/c=d.wav"}));
}

TEST_F(Playlist, NestedListsExpandInPlaceAndCallbackStopsOneList)
{
    write("inner.m3u", "a.wav\nb.wav\n");
    std::string const outer = write("outer.m3u", "inner.m3u\nx.wav\nmissing.m3u\ny.wav\n");
    EXPECT_EQ(parse(outer), (std::vector<std::string>{dir_ + "/a.wav", dir_ + "/b.wav",
                                                      dir_ + "/x.wav", dir_ + "/y.wav"}));
    // A nested list that cannot be opened reports, and the outer list goes on.
    ASSERT_EQ(g_messages.size(), 1u) << all_messages();
    EXPECT_EQ(g_messages[0].text,
              "Can't open playlist file `" + dir_ + "/missing.m3u': No such file or directory");
    EXPECT_EQ(g_messages[0].source, "formats");
    EXPECT_EQ(g_messages[0].level, 1u);

    // Stopping inside the inner list ends that list only.
    g_messages.clear();
    EXPECT_EQ(parse(outer, ZEF_SUCCESS, dir_ + "/a.wav"),
              (std::vector<std::string>{dir_ + "/a.wav", dir_ + "/x.wav", dir_ + "/y.wav"}));
}

TEST_F(Playlist, SelfReferenceAndDepthAreBounded)
{
    std::string const self = write("self.m3u", "self.m3u\na.wav\n");
    EXPECT_EQ(parse(self), (std::vector<std::string>{dir_ + "/a.wav"}));
    EXPECT_EQ(all_messages(),
              "2 formats: playlist `" + dir_ + "/self.m3u' includes itself; skipped\n");

    // The same file under other names: another spelling, a link.
    g_messages.clear();
    ASSERT_EQ(::symlink("spelled.m3u", (dir_ + "/link.m3u").c_str()), 0);
    write("spelled.m3u", "./spelled.m3u\nlink.m3u\nb.wav\n");
    EXPECT_EQ(parse(dir_ + "/spelled.m3u"), (std::vector<std::string>{dir_ + "/b.wav"}));
    EXPECT_EQ(all_messages(), "2 formats: playlist `" + dir_ +
                                  "/./spelled.m3u' includes itself; skipped\n"
                                  "2 formats: playlist `" +
                                  dir_ + "/link.m3u' includes itself; skipped\n");

    // Two lists naming each other.
    g_messages.clear();
    write("ping.m3u", "pong.m3u\nping.wav\n");
    write("pong.m3u", "ping.m3u\npong.wav\n");
    EXPECT_EQ(parse(dir_ + "/ping.m3u"),
              (std::vector<std::string>{dir_ + "/pong.wav", dir_ + "/ping.wav"}));

    // A chain of 20 lists: 16 are read, the rest are skipped with a message.
    g_messages.clear();
    for (int i = 0; i < 20; ++i)
        write("l" + std::to_string(i) + ".m3u",
              "l" + std::to_string(i + 1) + ".m3u\ne" + std::to_string(i) + ".wav\n");
    auto const names = parse(dir_ + "/l0.m3u");
    ASSERT_EQ(names.size(), 16u);
    EXPECT_EQ(names.front(), dir_ + "/e15.wav");
    EXPECT_EQ(names.back(), dir_ + "/e0.wav");
    EXPECT_EQ(all_messages(),
              "2 formats: playlist `" + dir_ + "/l16.m3u' nested more than 16 deep; skipped\n");
}

TEST_F(Playlist, FailuresToOpen)
{
    ::mkdir((dir_ + "/d.m3u").c_str(), 0777);
    struct row {
        std::string name, message;
    } const rows[] = {
        {dir_ + "/none.pls",
         "Can't open playlist file `" + dir_ + "/none.pls': No such file or directory"},
        {dir_ + "/d.m3u", "Can't open playlist file `" + dir_ + "/d.m3u': Is a directory"},
    };
    for (auto const &r : rows) {
        g_messages.clear();
        EXPECT_TRUE(parse(r.name, ZEF_EOF).empty());
        EXPECT_EQ(all_messages(), "1 formats: " + r.message + "\n");
    }
}

TEST_F(Playlist, PipesAndUrls)
{
    // A program's output is parsed as M3U; its own "|" lines are still ignored.
    EXPECT_EQ(parse("|printf 'one.wav\\n|evil\\ntwo.wav\\n'"),
              (std::vector<std::string>{"one.wav", "two.wav"}));

    std::string const bin = dir_ + "/bin";
    ::mkdir(bin.c_str(), 0777);
    write("bin/wget", "#!/bin/sh\nprintf 'a.mp3\\n/abs.mp3\\nftp://other/b.mp3\\n'\n"
                      "case \"$5\" in *fail*) exit 4;; esac\n");
    ::chmod((bin + "/wget").c_str(), 0755);
    path_guard const on_path(bin);
    EXPECT_EQ(parse("http://host/dir/list.m3u?x=1"),
              (std::vector<std::string>{"http://host/dir/a.mp3", "/abs.mp3", "ftp://other/b.mp3"}));
    g_messages.clear();
    parse("https://me:secret@host/fail.pls", ZEF_EOF);
    EXPECT_EQ(all_messages(),
              "1 formats: error reading playlist file URL `https://me:***@host/fail.pls'\n");
}

} // namespace
