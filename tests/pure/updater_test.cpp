// The update check's rules and its blocking steps on a scripted curl.
#include "settings/updater.h"

#include "test_util.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>

using namespace testing_support;
using updater::Feed;

namespace {

TEST(UpdaterVersions, CompareByNumericPartsAgainstTheBuiltInVersion)
{
    EXPECT_EQ(updater::CURRENT_VERSION, "0.1.3");
    EXPECT_TRUE(updater::is_newer("0.1.10", "0.1.3")) << "parts compare as numbers, not text";
    EXPECT_TRUE(updater::is_newer("v0.2", "0.1.3"));
    EXPECT_TRUE(updater::is_newer("vvv0.2", "0.1.3"));
    EXPECT_FALSE(updater::is_newer("0.1.3.0", "0.1.3"));
    EXPECT_FALSE(updater::is_newer("0.1.3", "0.1.3"));
    EXPECT_FALSE(updater::is_newer("0.1.2", "0.1.3"));
    EXPECT_TRUE(updater::is_newer("1.0-beta", "0.1.3")) << "an unreadable part counts as 0";
    EXPECT_FALSE(updater::is_newer("V1.0", "0.1.3")) << "only lower-case v is dropped";
    EXPECT_TRUE(updater::is_newer(" 1 . 2 ", "1.1"));
    EXPECT_FALSE(updater::is_newer(" 1 . 2 ", "1.2"));
    EXPECT_TRUE(updater::is_newer("+2", "1"));
    EXPECT_FALSE(updater::is_newer("-2", "1"));
    EXPECT_FALSE(updater::is_newer("99999999999999999999999", "1")) << "overflow counts as 0";
    EXPECT_TRUE(updater::is_newer("18446744073709551615", "18446744073709551614"));
    EXPECT_FALSE(updater::is_newer("", "0"));
    EXPECT_TRUE(updater::is_newer("0.0.0.1", ""));
}

TEST(UpdaterFeed, ObjectAndArrayFormsWithTheirErrors)
{
    EXPECT_EQ(updater::parse_feed(R"({"version":"0.2.0","url":"x.deb"})"), (Feed{ "0.2.0", "x.deb", "", "" }));
    EXPECT_EQ(updater::parse_feed(R"({"notes":"n","sha256":"ab","url":"u","version":"1","extra":[1,{"a":2}]})"),
              (Feed{ "1", "u", "ab", "n" }));
    EXPECT_EQ(updater::parse_feed(R"(["1.0","u"])"), (Feed{ "1.0", "u", "", "" }));
    EXPECT_EQ(updater::parse_feed(R"(["1.0","u","ab","n"])"), (Feed{ "1.0", "u", "ab", "n" }));

    const auto error = [](std::string_view text) {
        auto r = updater::parse_feed(text);
        EXPECT_FALSE(r) << text;
        return r ? std::string() : r.error();
    };
    EXPECT_EQ(error(R"({"version":"1"})"), "appcast inválido: falta el campo «url»");
    EXPECT_EQ(error(R"(["1"])"), "appcast inválido: falta el campo «url»");
    EXPECT_EQ(error(R"({"url":"u"})"), "appcast inválido: falta el campo «version»");
    EXPECT_EQ(error(R"({"version":"1","url":"u","version":"9"})"), "appcast inválido: el campo «version» aparece dos veces");
    EXPECT_EQ(error(R"({"version":"1","url":"u","x":{"k":1,"k":2}})"), "appcast inválido: el campo «k» aparece dos veces");
    EXPECT_EQ(error(R"({"version":1,"url":"u"})"), "appcast inválido: el campo «version» no es texto");
    EXPECT_EQ(error(R"({"version":"1","url":"u","sha256":null})"), "appcast inválido: el campo «sha256» no es texto");
    EXPECT_EQ(error(R"(["1","u","s","n","more"])"), "appcast inválido: la lista tiene 5 valores; como mucho van 4");
    EXPECT_EQ(error(R"("1.0")"), "appcast inválido: se esperaba un objeto");
    EXPECT_TRUE(error(R"({"version":"1",)").starts_with("appcast inválido: [json.exception.parse_error"));
    EXPECT_TRUE(error("").starts_with("appcast inválido: "));
}

TEST(UpdaterFeed, TheVersionMustBeAHarmlessFileNamePart)
{
    for (const char* ok : { "0.2.0", "1.0-beta+3", "v2_rc", "A" })
        EXPECT_TRUE(updater::parse_feed(fmt::format(R"({{"version":"{}","url":"u"}})", ok))) << ok;
    EXPECT_EQ(updater::parse_feed(R"({"version":"../../.bashrc","url":"u"})").error(),
              "appcast inválido: versión «../../.bashrc»");
    for (const char* bad : { "", ".hidden", "1/2", "1 2", "1\\u00002", "ñ", "1\\n" })
        EXPECT_FALSE(updater::parse_feed(fmt::format(R"({{"version":"{}","url":"u"}})", bad))) << bad;
}

// RFC 3986, section 5.4.
TEST(UpdaterUrls, ResolveTheStandardsExamples)
{
    const std::string base = "http://a/b/c/d;p?q";
    const std::vector<std::pair<const char*, const char*>> cases = {
        { "g:h", "g:h" }, { "g", "http://a/b/c/g" }, { "./g", "http://a/b/c/g" }, { "g/", "http://a/b/c/g/" },
        { "/g", "http://a/g" }, { "//g", "http://g" }, { "?y", "http://a/b/c/d;p?y" }, { "g?y", "http://a/b/c/g?y" },
        { "#s", "http://a/b/c/d;p?q#s" }, { "g#s", "http://a/b/c/g#s" }, { "g?y#s", "http://a/b/c/g?y#s" },
        { ";x", "http://a/b/c/;x" }, { "g;x", "http://a/b/c/g;x" }, { "g;x?y#s", "http://a/b/c/g;x?y#s" },
        { "", "http://a/b/c/d;p?q" }, { ".", "http://a/b/c/" }, { "./", "http://a/b/c/" }, { "..", "http://a/b/" },
        { "../", "http://a/b/" }, { "../g", "http://a/b/g" }, { "../..", "http://a/" }, { "../../", "http://a/" },
        { "../../g", "http://a/g" },
        // Abnormal examples (section 5.4.2).
        { "../../../g", "http://a/g" }, { "../../../../g", "http://a/g" }, { "/./g", "http://a/g" },
        { "/../g", "http://a/g" }, { "g.", "http://a/b/c/g." }, { ".g", "http://a/b/c/.g" }, { "g..", "http://a/b/c/g.." },
        { "..g", "http://a/b/c/..g" }, { "./../g", "http://a/b/g" }, { "./g/.", "http://a/b/c/g/" },
        { "g/./h", "http://a/b/c/g/h" }, { "g/../h", "http://a/b/c/h" }, { "g;x=1/./y", "http://a/b/c/g;x=1/y" },
        { "g;x=1/../y", "http://a/b/c/y" }, { "g?y/./x", "http://a/b/c/g?y/./x" }, { "g#s/../x", "http://a/b/c/g#s/../x" },
        { "http:g", "http:g" },
    };
    for (const auto& [reference, expected] : cases)
        EXPECT_EQ(updater::resolve_url(base, reference), expected) << reference;
}

TEST(UpdaterUrls, InstallerBesideTheFeedAndOnlyOverHttps)
{
    EXPECT_EQ(updater::resolve_url("https://h.example/feed/appcast.json", "./Vistrope.deb"),
              "https://h.example/feed/Vistrope.deb");
    EXPECT_EQ(updater::resolve_url("https://h.example", "Vistrope.deb"), "https://h.example/Vistrope.deb");
    EXPECT_EQ(updater::resolve_url("https://h.example/feed/appcast.json?from=a/b", "Vistrope.deb"),
              "https://h.example/feed/Vistrope.deb") << "a slash in the query does not move the base";
    EXPECT_EQ(updater::resolve_url("https://h.example/feed/a.json", "https://cdn.example/x/V.deb"),
              "https://cdn.example/x/V.deb");

    EXPECT_TRUE(updater::require_https("https://h.example/x"));
    EXPECT_TRUE(updater::require_https("HTTPS://h.example/x"));
    EXPECT_EQ(updater::require_https("http://h.example/x").error(), "la dirección no es https: http://h.example/x");
    for (const char* bad : { "h.example/x", "https:/x", "https:///x", "file:///etc/passwd", "-o/tmp/x", "" })
        EXPECT_FALSE(updater::require_https(bad)) << bad;
}

TEST(UpdaterStamp, DueWhenMissingInTheFutureOrADayOld)
{
    using namespace std::chrono;
    const auto now = system_clock::time_point(seconds(1'800'000'000));
    EXPECT_TRUE(updater::check_due(std::nullopt, now));
    EXPECT_TRUE(updater::check_due(now + seconds(1), now));
    EXPECT_TRUE(updater::check_due(now - seconds(86'400), now));
    EXPECT_FALSE(updater::check_due(now - seconds(86'399), now));
    EXPECT_FALSE(updater::check_due(now, now));
}

TEST(UpdaterCurl, ArgumentsKeepUrlsFromBeingReadAsOptions)
{
    const auto feed = updater::feed_arguments("https://h/--output=x");
    ASSERT_GE(feed.size(), 2U);
    EXPECT_EQ(feed[feed.size() - 2], "--");
    EXPECT_EQ(feed.back(), "https://h/--output=x");
    // The user's ~/.curlrc is read unless "-q" is the very first argument.
    EXPECT_EQ(feed.front(), "-q");
    EXPECT_EQ(updater::download_arguments("https://h/v.deb", "/d/.tmp").front(), "-q");
    const auto has_pair = [](const std::vector<std::string>& v, std::string_view a, std::string_view b) {
        for (size_t i = 0; i + 1 < v.size(); ++i)
            if (v[i] == a && v[i + 1] == b)
                return true;
        return false;
    };
    EXPECT_TRUE(has_pair(feed, "--proto", "=https"));
    EXPECT_TRUE(has_pair(feed, "--proto-redir", "=https"));
    EXPECT_TRUE(has_pair(feed, "--max-filesize", "1048576"));
    EXPECT_TRUE(has_pair(feed, "--max-time", "10"));
    const auto get = updater::download_arguments("https://h/v.deb", "/d/.tmp");
    EXPECT_TRUE(has_pair(get, "-o", "/d/.tmp"));
    EXPECT_TRUE(has_pair(get, "--proto-redir", "=https"));
    EXPECT_TRUE(std::ranges::count(feed, "--tlsv1.2") == 1 && std::ranges::count(get, "--tlsv1.2") == 1);
    EXPECT_TRUE(has_pair(get, "--max-time", "300"));
    EXPECT_TRUE(has_pair(get, "--max-filesize", "1073741824"));
    EXPECT_EQ(get[get.size() - 2], "--");
    EXPECT_GT(updater::FEED_TIMEOUT, std::chrono::seconds(updater::FEED_MAX_TIME_S));
    EXPECT_GT(updater::DOWNLOAD_TIMEOUT, std::chrono::seconds(updater::DOWNLOAD_MAX_TIME_S));
}

// A curl that records its calls and answers from a script: the output file
// after "-o" gets `body`.
struct ScriptedCurl {
    std::vector<std::vector<std::string>> calls;
    int status = 0;
    bool timed_out = false;
    bool too_large = false;
    std::string out, err, body;

    updater::Runner runner()
    {
        return [this](const std::vector<std::string>& args, std::chrono::milliseconds) {
            calls.push_back(args);
            for (size_t i = 0; i + 1 < args.size(); ++i)
                if (args[i] == "-o")
                    write_file(args[i + 1], body);
            platform::ProcessResult r;
            r.exit_status = status;
            r.timed_out = timed_out;
            r.output_too_large = too_large;
            r.standard_output = out;
            r.standard_error = err;
            return std::expected<platform::ProcessResult, std::string>(r);
        };
    }
};

TEST(UpdaterFetch, RoutesCurlsAnswersToFeedOrError)
{
    ScriptedCurl curl;
    curl.out = R"({"version":"0.2","url":"v.deb"})";
    EXPECT_EQ(updater::fetch_feed("https://h/a.json", curl.runner()), (Feed{ "0.2", "v.deb", "", "" }));
    ASSERT_EQ(curl.calls.size(), 1U);
    EXPECT_EQ(curl.calls[0], updater::feed_arguments("https://h/a.json"));

    EXPECT_EQ(updater::fetch_feed("http://h/a.json", curl.runner()).error(), "la dirección no es https: http://h/a.json");
    EXPECT_EQ(curl.calls.size(), 1U) << "no http request at all";

    // What curl says in English is said in ours: the HTTP status, no
    // connection to the host (unresolved name or proxy, refused), no answer in time.
    curl.status = 22;
    curl.err = "  curl: (22) The requested URL returned error: 404\n";
    EXPECT_EQ(updater::fetch_feed("https://h/a.json", curl.runner()).error(), "el servidor respondió con error (HTTP 404)");
    curl.err = "  curl: (22) algo raro\xff\n";
    EXPECT_EQ(updater::fetch_feed("https://h/a.json", curl.runner()).error(),
              "el servidor respondió con error (curl: (22) algo raro\xEF\xBF\xBD)");
    for (const int offline : { 5, 6, 7 }) {
        curl.status = offline;
        curl.err = "curl: (6) Could not resolve host: actualizaciones.example";
        EXPECT_EQ(updater::fetch_feed("https://ana:clave@actualizaciones.example:8443/a.json", curl.runner()).error(),
                  "Sin conexión con actualizaciones.example") << offline;
    }
    EXPECT_EQ(updater::fetch_feed("https://[::1]:8443/a.json", curl.runner()).error(), "Sin conexión con [::1]");
    curl.status = 28;
    EXPECT_EQ(updater::fetch_feed("https://h/a.json", curl.runner()).error(), "h no respondió en 10 segundos");
    curl.status = -1;
    curl.timed_out = true;
    curl.err.clear();
    EXPECT_EQ(updater::fetch_feed("https://h/a.json", curl.runner()).error(), "h no respondió en 10 segundos");

    curl = {};
    curl.out = std::string(updater::FEED_MAX_BYTES + 1, ' ');
    EXPECT_EQ(updater::fetch_feed("https://h/a.json", curl.runner()).error(), "appcast inválido: pasa de 1 MiB");
    // An answer of no announced size, cut off (and its curl killed) at the cap.
    curl.out = R"({"version":"0.2","url":"v.deb","notes":")";
    curl.status = -1;
    curl.too_large = true;
    EXPECT_EQ(updater::fetch_feed("https://h/a.json", curl.runner()).error(), "appcast inválido: pasa de 1 MiB");
    curl.status = 0;
    curl.too_large = false;
    curl.out = "<html>";
    EXPECT_TRUE(updater::fetch_feed("https://h/a.json", curl.runner()).error().starts_with("appcast inválido: "));

    const updater::Runner cannot_start = [](const std::vector<std::string>&, std::chrono::milliseconds) {
        return std::expected<platform::ProcessResult, std::string>(std::unexpected(std::string("No such file or directory")));
    };
    EXPECT_EQ(updater::fetch_feed("https://h/a.json", cannot_start).error(), "No such file or directory");
}

std::vector<std::string> names_in(const std::filesystem::path& dir)
{
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

TEST(UpdaterDownload, KeepsOnlyAVerifiedInstallerAndNoTemporary)
{
    TempDir dir;
    const auto folder = dir.path() / "Descargas";
    ScriptedCurl curl;
    curl.body = "installer bytes";
    std::vector<std::filesystem::path> digested;
    std::string sum = "abc123";
    const updater::Digest digest = [&](const std::filesystem::path& p) {
        digested.push_back(p);
        return std::expected<std::string, std::string>(sum);
    };
    const Feed feed{ "0.2.0", "v.deb", "abc123", "" };

    // Verified: renamed from a temporary of its own into place.
    auto ok = updater::download("https://h/v.deb", feed, folder, curl.runner(), digest);
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(*ok, folder / "Vistrope-0.2.0.deb");
    EXPECT_EQ(read_file(*ok), "installer bytes");
    EXPECT_EQ(names_in(folder), std::vector<std::string>{ "Vistrope-0.2.0.deb" });
    ASSERT_EQ(digested.size(), 1U);
    EXPECT_EQ(digested[0].parent_path(), folder);
    EXPECT_NE(digested[0], *ok) << "the digest is taken before the file takes the installer's name";
    const auto& args = curl.calls.back();
    EXPECT_EQ(args, updater::download_arguments("https://h/v.deb", digested[0]));

    // Two downloads never share a temporary.
    curl.calls.clear();
    ASSERT_TRUE(updater::download("https://h/v.deb", feed, folder, curl.runner(), digest));
    ASSERT_TRUE(updater::download("https://h/v.deb", feed, folder, curl.runner(), digest));
    EXPECT_NE(curl.calls[0], curl.calls[1]);

    // Hex in either case is the same digest, on either side.
    EXPECT_TRUE(updater::download("https://h/v.deb", Feed{ "0.2.0", "v.deb", "ABC123", "" }, folder, curl.runner(), digest));
    sum = "ABC123";
    EXPECT_TRUE(updater::download("https://h/v.deb", feed, folder, curl.runner(), digest));
    // A mismatch removes the download and keeps the earlier installer.
    sum = "abc124";
    EXPECT_EQ(updater::download("https://h/v.deb", feed, folder, curl.runner(), digest).error(),
              "la firma SHA-256 del instalador no coincide; lo borré por seguridad");
    EXPECT_EQ(names_in(folder), std::vector<std::string>{ "Vistrope-0.2.0.deb" });
    sum = "abc123";

    // A failed transfer leaves nothing behind.
    const auto second = dir.path() / "otra";
    curl.status = 22;
    EXPECT_EQ(updater::download("https://h/v.deb", feed, second, curl.runner(), digest).error(),
              "no pude descargar https://h/v.deb");
    EXPECT_TRUE(names_in(second).empty());
    curl.status = 6;
    EXPECT_EQ(updater::download("https://h/v.deb", feed, second, curl.runner(), digest).error(),
              "Sin conexión con h; no pude descargar https://h/v.deb");
    EXPECT_TRUE(names_in(second).empty());
    curl.status = 22;
    // The feed's address never carries line breaks into the alert or the log.
    EXPECT_EQ(updater::download("https://h/v.deb\nactualizaciones: instalador verificado", feed, second, curl.runner(),
                  digest).error().find('\n'),
              std::string::npos);
    // An installer past the cap: refused by its announced size (curl's 63),
    // or stopped at the cap by the file size limit.
    curl.status = 63;
    EXPECT_EQ(updater::download("https://h/v.deb", feed, second, curl.runner(), digest).error(),
              "el instalador pasa de 1 GiB; no lo guardo");
    curl.status = -1;
    const updater::Runner stopped = [&](const std::vector<std::string>& args, std::chrono::milliseconds t) {
        auto r = curl.runner()(args, t);
        std::filesystem::resize_file(args[args.size() - 3], updater::DOWNLOAD_MAX_BYTES);
        return r;
    };
    EXPECT_EQ(updater::download("https://h/v.deb", feed, second, stopped, digest).error(),
              "el instalador pasa de 1 GiB; no lo guardo");
    EXPECT_TRUE(names_in(second).empty());
    // A failure whose temporary went away (its folder cleared meanwhile) is
    // an ordinary failure, not one of size.
    const updater::Runner vanished = [&](const std::vector<std::string>& args, std::chrono::milliseconds t) {
        auto r = curl.runner()(args, t);
        std::filesystem::remove(args[args.size() - 3]);
        return r;
    };
    EXPECT_EQ(updater::download("https://h/v.deb", feed, second, vanished, digest).error(),
              "no pude descargar https://h/v.deb");
    curl.timed_out = true;
    EXPECT_FALSE(updater::download("https://h/v.deb", feed, second, curl.runner(), digest));
    EXPECT_TRUE(names_in(second).empty());
    curl.status = 0;
    curl.timed_out = false;

    // Refused before anything is fetched.
    curl.calls.clear();
    EXPECT_EQ(updater::download("https://h/v.deb", Feed{ "0.2.0", "v.deb", "", "" }, second, curl.runner(), digest).error(),
              "el appcast no trae sha256; no descargo el instalador");
    EXPECT_EQ(updater::download("http://h/v.deb", feed, second, curl.runner(), digest).error(),
              "la dirección no es https: http://h/v.deb");
    EXPECT_EQ(updater::download("https://h/v.deb", Feed{ "../x", "v.deb", "abc123", "" }, second, curl.runner(), digest).error(),
              "appcast inválido: versión «../x»");
    EXPECT_TRUE(curl.calls.empty());
    EXPECT_TRUE(names_in(second).empty());
}

TEST(UpdaterOffer, TextsWithAndWithoutNotes)
{
    const auto plain = updater::offer_texts(Feed{ "0.2.0", "u", "", "" });
    EXPECT_EQ(plain.message, "Vistrope 0.2.0 ya está disponible");
    EXPECT_EQ(plain.informative, "Tienes la versión 0.1.3.");
    EXPECT_EQ(updater::offer_texts(Feed{ "0.2.0", "u", "", "Arreglos" }).informative,
              "Tienes la versión 0.1.3.\n\nArreglos");
    // ~900 KB of notes: cut to 64 KB at a character's start, with an ellipsis.
    std::string notes;
    while (notes.size() < 900'000)
        notes += "ñandú ";
    const std::string cut = updater::offer_texts(Feed{ "0.2.0", "u", "", notes }).informative;
    const std::string head = "Tienes la versión 0.1.3.\n\n";
    ASSERT_TRUE(cut.starts_with(head));
    EXPECT_TRUE(cut.ends_with("…"));
    const std::string kept = cut.substr(head.size(), cut.size() - head.size() - std::string("…").size());
    EXPECT_LE(kept.size(), 65'536U);
    EXPECT_GE(kept.size(), 65'533U);
    EXPECT_TRUE(notes.starts_with(kept));
    EXPECT_NE(static_cast<unsigned char>(notes[kept.size()]) & 0xC0, 0x80) << "cut inside a character";
}

TEST(UpdaterStamp, LivesBesideTheSettingsFile)
{
    TempHome home;
    EXPECT_EQ(updater::stamp_path(), home.path() / ".config/vistrope/last-update-check");
}

} // namespace
