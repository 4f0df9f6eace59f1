#include "HTTPRequest.h"
#include "UpdateServerRequest.h"
#include "base64.h"
#include "process.h"
#include "update_server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace vctest;

namespace {

// Raw status and body of one request, the query given exactly as it goes on the wire.
HTTPResponse rawGet(const UpdateServer& server, const std::string& query) {
    std::map<std::string, std::string> none;
    const std::string url = server.url() + (query.empty() ? "" : "?" + query);
    return HTTPRequest::GET(url.c_str(), none);
}

std::string decodeImage(const std::string& text) {
    size_t length = 0;
    unsigned char* bytes = base64_decode(text.data(), text.size(), &length);
    if (!bytes)
        return "<not base64>";
    std::string out(reinterpret_cast<char*>(bytes), length);
    std::free(bytes);
    return out;
}

// A catalog with two listed builds of model VC-A (3412 current), an unlisted 3500, a build of
// another model, and a device of model VC-A.
class ServedCatalog : public ::testing::Test {
  protected:
    void SetUp() override {
        image3300 = makeBird(dir, 3300, "2.11.1", "VC-A");
        image3412 = makeBird(dir, 3412, "2.12.0", "VC-A", 100000);
        image3500 = makeBird(dir, 3500, "2.13.0", "VC-A");
        image4000 = makeBird(dir, 4000, "9.0.0", "VC-B");
        ASSERT_EQ(server.publish(image3300).exitStatus, 0);
        ASSERT_EQ(server.publish(image3412, {"--current"}).exitStatus, 0);
        ASSERT_EQ(server.publish(image3500, {"--unlisted"}).exitStatus, 0);
        ASSERT_EQ(server.publish(image4000, {"--current"}).exitStatus, 0);
        ASSERT_EQ(server.device("40F5849A", "VC-A").exitStatus, 0);
    }
    TempDir dir;
    UpdateServer server;
    std::string image3300, image3412, image3500, image4000;
    const char* url() { return url_ = server.url(), url_.c_str(); }
    std::string url_;
};

TEST_F(ServedCatalog, EachOperationAnswersFromTheCatalog) {
    struct Case {
        std::string query;
        std::string body;
    };
    const Case cases[] = {
        {"op=hi&rv=2&", "ok\n"},
        {"op=qu&sn=40F5849A&", "ok\n3412\nVC-A\n"},
        {"op=qu&sn=40f5849a&", "ok\n3412\nVC-A\n"}, // hexadecimal in either case
        // listed builds of the device's model only
        {"op=builds&sn=40F5849A&", "ok\n3300;2.11.1\n3412;2.12.0\n"},
    };
    for (const auto& c : cases) {
        HTTPResponse r = rawGet(server, c.query);
        EXPECT_EQ(r.get_status(), 200) << c.query;
        EXPECT_EQ(std::string(r.get_response()), c.body) << c.query;
    }

    // the client's own view of the same replies
    std::string build, firmware;
    ASSERT_TRUE(UpdateServerRequest::QueryBuild(0x40F5849A, build, firmware, url()));
    EXPECT_EQ(build, "3412");
    EXPECT_EQ(firmware, "VC-A");
    UpdateServerRequest::BuildMap builds;
    ASSERT_TRUE(UpdateServerRequest::GetBuildList(0x40F5849A, builds, url()));
    EXPECT_EQ(builds, (UpdateServerRequest::BuildMap{{"3300", "2.11.1"}, {"3412", "2.12.0"}}));
}

TEST_F(ServedCatalog, PublishedImagesComeBackByteIdentical) {
    const std::pair<const char*, std::string*> cases[] = {
        {"3412", &image3412},
        {"3300", &image3300},
        {"3500", &image3500}, // unlisted, still served by number
        {"4000", &image4000}, // another model: the client's build check decides, not the server
    };
    for (const auto& [build, path] : cases) {
        std::string text;
        ASSERT_TRUE(UpdateServerRequest::GetBuild(0x40F5849A, "VC-A", build, text, url(), false))
            << build;
        EXPECT_EQ(decodeImage(text), readFile(*path)) << build;
    }
    std::string text = "old";
    EXPECT_FALSE(UpdateServerRequest::GetBuild(0x40F5849A, "VC-A", "9999", text, url(), false));
    EXPECT_FALSE(UpdateServerRequest::GetBuild(0x40F5849A, "VC-B", "3412", text, url(), false));
    EXPECT_EQ(text, "old");
}

TEST_F(ServedCatalog, FirmwareIdentifierWithSeparatorsSurvivesTheRoundTrip) {
    // an identifier that would break an unencoded query: the client encodes, the server decodes
    ASSERT_EQ(server.device("0000ABCD", "VC-A", {"--fw", "VC A&op=hi#1"}).exitStatus, 0);
    std::string build, firmware, text;
    ASSERT_TRUE(UpdateServerRequest::QueryBuild(0xABCD, build, firmware, url()));
    EXPECT_EQ(firmware, "VC A&op=hi#1");
    ASSERT_TRUE(
        UpdateServerRequest::GetBuild(0xABCD, firmware.c_str(), build.c_str(), text, url(), false));
    EXPECT_EQ(decodeImage(text), readFile(image3412));
}

TEST_F(ServedCatalog, PublishSetsADevicesOwnBuild) {
    const std::string image = makeBird(dir, 3600, "2.14.0", "VC-A");
    ASSERT_EQ(server.publish(image, {"--unlisted", "--device", "40F5849A", "--device", "1234"})
                  .exitStatus,
              0);
    struct Case {
        std::string query, body;
    };
    const Case cases[] = {
        {"op=qu&sn=40F5849A&", "ok\n3600\nVC-A\n"},
        {"op=builds&sn=40F5849A&", "ok\n3300;2.11.1\n3412;2.12.0\n3600;2.14.0\n"},
        // a new device is registered with the image's model
        {"op=qu&sn=00001234&", "ok\n3600\nVC-A\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(std::string(rawGet(server, c.query).get_response()), c.body);
}

TEST_F(ServedCatalog, RecoveryEntriesMapAFingerprint) {
    ASSERT_EQ(
        server.recovery({"00000001", "ABCDEF01", "0", "FFFFFFFF"}, "40F5849A", "3412").exitStatus,
        0);
    const uint32_t known[4] = {1, 0xABCDEF01, 0, 0xFFFFFFFF};
    uint32_t serial = 0, build = 0;
    ASSERT_TRUE(UpdateServerRequest::GetRecoveryInfo(known, serial, build, url()));
    EXPECT_EQ(serial, 0x40F5849Au);
    EXPECT_EQ(build, 3412u);
    const uint32_t unknown[4] = {1, 2, 3, 4};
    EXPECT_FALSE(UpdateServerRequest::GetRecoveryInfo(unknown, serial, build, url()));
}

TEST_F(ServedCatalog, UnknownDevicesGetAReplyThatIsNotOk) {
    const char* queries[] = {
        "op=qu&sn=0BADF00D&",
        "op=builds&sn=0BADF00D&",
        "bld=3412&fw=VC-A&no_cal=false&op=bird&sn=0BADF00D&",
        "brief=true&fp=00000000%2000000000%2000000000%2000000000&op=fix&",
    };
    for (const char* q : queries) {
        HTTPResponse r = rawGet(server, q);
        EXPECT_EQ(r.get_status(), 200) << q;
        EXPECT_EQ(std::string(r.get_response()).rfind("error: unknown ", 0), 0u)
            << q << ": " << r.get_response();
    }
    std::string build = "old", firmware = "old";
    EXPECT_FALSE(UpdateServerRequest::QueryBuild(0x0BADF00D, build, firmware, url()));
    EXPECT_EQ(build, "old");
}

TEST_F(ServedCatalog, MalformedQueriesGetABadRequest) {
    const char* queries[] = {
        "",                                     // no op
        "op=zz&",                               // unknown op
        "op=qu&",                               // no serial number
        "op=qu&sn=xyz&",                        // not hexadecimal
        "op=qu&sn=123456789&",                  // more than 32 bits
        "op=qu&sn=&",                           // empty
        "op=qu&sn=%ZZ&",                        // broken escape
        "op=qu&sn=40F5849A&sn=00000001&",       // a key twice
        "op&sn=40F5849A",                       // pair without "="
        "bld=abc&fw=VC-A&op=bird&sn=40F5849A&", // build not decimal
        "fw=VC-A&op=bird&sn=40F5849A&",         // no build
        "bld=3412&fw=VC-A&no_cal=maybe&op=bird&sn=40F5849A&",
        "brief=true&fp=1%202%203%204&op=fix&",       // words not eight digits
        "brief=true&fp=00000001%2000000002&op=fix&", // two words
        "op=fix&",                                   // no fingerprint
    };
    for (const char* q : queries) {
        HTTPResponse r = rawGet(server, q);
        EXPECT_EQ(r.get_status(), 400) << q;
        EXPECT_EQ(std::string(r.get_response()).rfind("bad request: ", 0), 0u)
            << q << ": " << r.get_response();
    }
    // the server is still there afterwards
    EXPECT_TRUE(UpdateServerRequest::ping(url()));
}

TEST(UpdateServerPublish, RefusesImagesItCannotCatalog) {
    TempDir dir;
    UpdateServer server;
    writeFile(dir.file("junk.bird"), "this is not an image");
    const std::string noModel = dir.file("nomodel.bird");
    ASSERT_EQ(runProcess({binaryPath("tools/birdtool"), "pack", "-o", noModel, "--build", "5",
                          "--version", "1.0.0"})
                  .exitStatus,
              0);
    struct Case {
        std::vector<std::string> args;
        const char* why;
    };
    const Case cases[] = {
        {{dir.file("junk.bird")}, "not a BIRD image"},
        {{dir.file("missing.bird")}, "no such file"},
        {{noModel}, "names no model"},
        {{makeBird(dir, 7, "1.0.0", "VC-A"), "--device", "xyz"}, "not a serial number"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> rest(c.args.begin() + 1, c.args.end());
        ProcessResult r = server.publish(c.args[0], rest);
        EXPECT_EQ(r.exitStatus, 1) << c.why;
        EXPECT_NE(r.err.find(c.why), std::string::npos) << r.err;
    }
    EXPECT_FALSE(fileExists(server.catalog() + "/images/5.bird"));
}

} // namespace

// Signatures: published beside the image (or named), served by op=sig with the image request's
// parameters; a build without one answers an error line; republishing without drops it.
TEST(UpdateServerSignatures, PublishedSignaturesAreServedWithTheirImage) {
    TempDir dir;
    UpdateServer server;
    const std::string birdtool = binaryPath("tools/birdtool");
    ASSERT_EQ(runProcess({birdtool, "keygen", "-p", dir.file("k.pub"), "-s", dir.file("k.key"),
                          "--unprotected"})
                  .exitStatus,
              0);
    const std::string signedImage = makeBird(dir, 3412, "2.12.0", "VC-A");
    const std::string otherImage = makeBird(dir, 3413, "2.12.1", "VC-A");
    ASSERT_EQ(runProcess({birdtool, "sign", "-s", dir.file("k.key"), signedImage}).exitStatus, 0);
    ASSERT_EQ(runProcess({birdtool, "sign", "-s", dir.file("k.key"), "-x", dir.file("named.sig"),
                          otherImage})
                  .exitStatus,
              0);
    const std::string beside = readFile(signedImage + ".minisig");
    const std::string named = readFile(dir.file("named.sig"));

    auto published = server.publish(signedImage, {"--current"}); // takes 3412.bird.minisig
    ASSERT_EQ(published.exitStatus, 0) << published.err;
    EXPECT_NE(published.out.find("with signature"), std::string::npos) << published.out;
    ASSERT_EQ(server.publish(otherImage, {"--signature", dir.file("named.sig")}).exitStatus, 0);
    ASSERT_EQ(server.publish(makeBird(dir, 3300, "2.11.0", "VC-A")).exitStatus, 0);
    ASSERT_EQ(server.device("40F5849A", "VC-A").exitStatus, 0);
    ASSERT_EQ(server.device("DEADDEAD", "VC-LOADER", {"--build", "3412"}).exitStatus, 0);

    const std::string url = server.url();
    struct Case {
        std::string serial;
        std::string build;
        bool ok;
        std::string signature; // decoded, when ok
    };
    const Case cases[] = {
        {"40F5849A", "3412", true, beside}, {"40F5849A", "3413", true, named},
        {"40F5849A", "3300", false, ""}, // published without one
        {"40F5849A", "9999", false, ""}, // no such build
        {"0BADF00D", "3412", false, ""}, // unknown device
        {"DEADDEAD", "3412", false, ""}, // the placeholder with the wrong firmware identifier
    };
    for (const auto& c : cases) {
        std::string text = "untouched";
        EXPECT_EQ(UpdateServerRequest::GetSignature(std::strtoul(c.serial.c_str(), nullptr, 16),
                                                    "VC-A", c.build.c_str(), text, url.c_str(),
                                                    false),
                  c.ok)
            << c.serial << " " << c.build;
        if (c.ok) {
            EXPECT_EQ(decodeImage(text), c.signature) << c.build;
        }
    }
    // recovery images are asked for under the placeholder serial with its own identifier
    std::string text;
    EXPECT_TRUE(UpdateServerRequest::GetSignature(0xDEADDEAD, "VC-LOADER", "3412", text,
                                                  url.c_str(), false));
    EXPECT_EQ(decodeImage(text), beside);
    HTTPResponse r = rawGet(server, "bld=3300&fw=VC-A&no_cal=false&op=sig&sn=40F5849A&");
    EXPECT_EQ(std::string(r.get_response()), "error: no signature\n");

    // republished without a signature: the old one is gone
    ASSERT_EQ(server.publish(signedImage, {"--no-signature"}).exitStatus, 0);
    EXPECT_FALSE(
        UpdateServerRequest::GetSignature(0x40F5849A, "VC-A", "3412", text, url.c_str(), false));

    // what is not a signature file is not published
    writeFile(dir.file("junk.sig"), "untrusted comment: x\nnot base64\n");
    auto refused = server.publish(otherImage, {"--signature", dir.file("junk.sig")});
    EXPECT_EQ(refused.exitStatus, 1);
    EXPECT_NE(refused.err.find("is not a minisign signature"), std::string::npos) << refused.err;
    EXPECT_TRUE(
        UpdateServerRequest::GetSignature(0x40F5849A, "VC-A", "3413", text, url.c_str(), false));
    EXPECT_EQ(decodeImage(text), named);
}

namespace {

std::string catalogProgram() {
    return binaryPath("update-server/update-server");
}

// Sixty publishes of one build at once, from two different signed images: whichever wins,
// the catalog's .bird, .info and .minisig are all of that one image.
TEST(UpdateServerCatalog, ConcurrentPublishesOfOneBuildStayConsistent) {
    TempDir keys, dirA, dirB, catalog;
    const std::string birdtool = binaryPath("tools/birdtool");
    ASSERT_EQ(runProcess({birdtool, "keygen", "-p", keys.file("k.pub"), "-s", keys.file("k.key"),
                          "--unprotected"})
                  .exitStatus,
              0);
    const std::string images[2] = {makeBird(dirA, 77, "1.0.A", "VC-A", 200000),
                                   makeBird(dirB, 77, "1.0.B", "VC-A", 300000)};
    for (const std::string& image : images)
        ASSERT_EQ(runProcess({birdtool, "sign", "-s", keys.file("k.key"), image}).exitStatus, 0);

    std::vector<std::thread> runs;
    std::atomic<int> failures{0};
    for (int i = 0; i < 60; ++i)
        runs.emplace_back([&, i] {
            ProcessOptions opts;
            opts.timeout = std::chrono::milliseconds(90000);
            const ProcessResult r = runProcess(
                {catalogProgram(), "publish", catalog.path(), images[i % 2], "--current"}, opts);
            if (r.exitStatus != 0) {
                failures++;
                ADD_FAILURE() << r.err;
            }
        });
    for (std::thread& t : runs)
        t.join();
    EXPECT_EQ(failures.load(), 0);

    const std::string bird = readFile(catalog.file("images/77.bird"));
    const int which = bird == readFile(images[0]) ? 0 : bird == readFile(images[1]) ? 1 : -1;
    ASSERT_NE(which, -1) << "the .bird is neither image";
    EXPECT_NE(readFile(catalog.file("images/77.info"))
                  .find(which == 0 ? "version=1.0.A\n" : "version=1.0.B\n"),
              std::string::npos);
    EXPECT_EQ(readFile(catalog.file("images/77.bird.minisig")),
              readFile(images[which] + ".minisig"));
    EXPECT_TRUE(runProcess({birdtool, "verify", "-p", keys.file("k.pub"), "-x",
                            catalog.file("images/77.bird.minisig"), catalog.file("images/77.bird")})
                    .exitStatus == 0);
    for (const auto& e : std::filesystem::directory_iterator(catalog.file("images")))
        EXPECT_EQ(e.path().filename().string().find(".tmp."), std::string::npos)
            << e.path() << " left behind";
}

// Text with control characters never reaches the catalog's key=value files: a line break
// in a model would write a key of its own. Nothing is written when it is refused.
TEST(UpdateServerCatalog, RefusesControlCharactersInCatalogText) {
    TempDir dir, catalog;
    // an image whose descriptor model holds a line break (birdtool pack refuses to make one)
    std::string descriptor = "77              1.0.0           00000000        ";
    descriptor += "VC\nbuild=4242   ";
    writeFile(dir.file("d.bin"), descriptor);
    const std::string image = dir.file("77.bird");
    ASSERT_EQ(runProcess({binaryPath("tools/birdtool"), "pack", "-o", image, "--no-descriptor",
                          "--raw-block", "4:" + dir.file("d.bin")})
                  .exitStatus,
              0);
    const struct {
        std::vector<std::string> args;
        const char* err;
    } rows[] = {
        {{"publish", catalog.path(), image}, "model \"VC\\x0abuild=4242\" holds control"},
        {{"device", catalog.path(), "40F5849A", "VC\nbuild=4242"}, "holds control characters"},
        {{"device", catalog.path(), "40F5849A", "VC-A", "--fw", "fw\x1b[2J"},
         "firmware identifier \"fw\\x1b[2J\" holds control"},
        {{"device", catalog.path(), "40F5849A", "VC\tA"}, "holds control characters"},
    };
    for (const auto& row : rows) {
        std::vector<std::string> argv{catalogProgram()};
        argv.insert(argv.end(), row.args.begin(), row.args.end());
        const ProcessResult r = runProcess(argv);
        EXPECT_EQ(r.exitStatus, 1) << row.err;
        EXPECT_NE(r.err.find(row.err), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << r.err;
    }
    EXPECT_FALSE(fileExists(catalog.file("images/77.bird")));
    EXPECT_FALSE(fileExists(catalog.file("images/77.info")));
    EXPECT_FALSE(fileExists(catalog.file("devices/40F5849A")));
}

// lighttpd serves the program kept running (FastCGI, the default) or started for every
// request (CGI, VC_UPDATE_SERVER_CGI=1): both answer alike, an image included, see a publish
// at once, and put a catalog problem in the web server's error log.
TEST(UpdateServerForms, FastCgiAndCgiAnswerAlike) {
    TempDir dir;
    const std::string image = makeBird(dir, 3412, "2.12.0", "VC-A", 100000);
    for (const bool cgi : {false, true}) {
        SCOPED_TRACE(cgi ? "CGI" : "FastCGI");
        UpdateServer server(cgi ? std::map<std::string, std::string>{{"VC_UPDATE_SERVER_CGI", "1"}}
                                : std::map<std::string, std::string>{});
        ASSERT_EQ(server.device("40F5849A", "VC-A").exitStatus, 0);
        EXPECT_EQ(std::string(rawGet(server, "op=builds&sn=40F5849A&").get_response()), "ok\n");
        ASSERT_EQ(server.publish(image, {"--current"}).exitStatus, 0);
        EXPECT_EQ(std::string(rawGet(server, "op=builds&sn=40F5849A&").get_response()),
                  "ok\n3412;2.12.0\n");
        const std::string url = server.url();
        std::string text;
        ASSERT_TRUE(
            UpdateServerRequest::GetBuild(0x40F5849A, "VC-A", "3412", text, url.c_str(), false));
        EXPECT_EQ(decodeImage(text), readFile(image));

        std::filesystem::rename(server.catalog(), server.catalog() + ".away");
        HTTPResponse r = rawGet(server, "op=qu&sn=40F5849A&");
        EXPECT_EQ(r.get_status(), 500);
        EXPECT_EQ(std::string(r.get_response()), "catalog unavailable\n");
        std::filesystem::rename(server.catalog() + ".away", server.catalog());
        // FastCGI's error stream reaches lighttpd's error log, CGI's standard error lighttpd's
        const std::string log = server.catalog() + (cgi ? "/../lighttpd.log" : "/../run/error.log");
        const std::string line =
            "update-server: catalog " + server.catalog() + ": No such file or directory";
        for (int i = 0; i < 50 && readFile(log).find(line) == std::string::npos; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_NE(readFile(log).find(line), std::string::npos) << readFile(log);
    }
}

// One process that lets two requests wait: while it is held up in a request (a device entry
// that is a FIFO nobody writes yet), two more wait and are answered afterwards, and the rest
// are told 503 at once instead of waiting.
TEST(UpdateServerForms, AFloodGetsBusyRepliesAtOnce) {
    UpdateServer server(std::map<std::string, std::string>{{"VC_UPDATE_SERVER_PROCS", "1"},
                                                           {"VC_UPDATE_SERVER_WAITING", "2"}});
    ASSERT_EQ(server.device("40F5849A", "VC-A").exitStatus, 0);
    ASSERT_EQ(server.device("0000BEEF", "VC-A").exitStatus, 0);
    const std::string entry = server.catalog() + "/devices/0000BEEF";
    ASSERT_EQ(unlink(entry.c_str()), 0);
    ASSERT_EQ(mkfifo(entry.c_str(), 0600), 0);

    std::thread held([&] { rawGet(server, "op=qu&sn=0000BEEF&"); });
    // the process is held once a thread of it waits in openat (257) for a writer
    bool waiting = false;
    for (int i = 0; i < 200 && !waiting; ++i) {
        const std::string lighttpd = std::to_string(server.pid());
        std::ifstream children("/proc/" + lighttpd + "/task/" + lighttpd + "/children");
        for (std::string child; children >> child && !waiting;)
            for (const auto& task : std::filesystem::directory_iterator("/proc/" + child + "/task"))
                waiting =
                    waiting || readFile(task.path().string() + "/syscall").rfind("257 ", 0) == 0;
        if (!waiting)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(waiting) << "the request never reached the catalog";

    std::vector<int> statuses(5, 0);
    std::atomic<int> answered{0};
    std::vector<std::thread> clients;
    for (int& status : statuses)
        clients.emplace_back([&] {
            status = int(rawGet(server, "op=qu&sn=40F5849A&").get_status());
            ++answered;
        });
    for (int i = 0; i < 200 && answered < 3; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(answered.load(), 3);
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 503), 3);

    // the held request ends (the FIFO is no entry it can read); the waiting ones are answered
    close(open(entry.c_str(), O_WRONLY));
    for (std::thread& t : clients)
        t.join();
    held.join();
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200), 2);
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 503), 3);
}

} // namespace
