// The Updater over https: lighttpd with lighttpd-mod-openssl serves the reference server with
// a certificate from a private CA made by openssl here. Certificate checking stays on: with
// --ca-file naming that CA the download works; without it, or with another CA, nothing is
// downloaded and the message says the certificate was not accepted.
#include "process.h"
#include "update_server.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

using namespace vctest;

namespace {

const std::string kDevice = "40F5849A";

void openssl(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"openssl"};
    argv.insert(argv.end(), args.begin(), args.end());
    ProcessResult r = runProcess(argv);
    ASSERT_EQ(r.exitStatus, 0) << r.err;
}

// A CA (key and self-signed certificate) named NAME in dir.
void makeCa(const TempDir& dir, const std::string& name) {
    openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-keyout", dir.file(name + ".key"), "-out", dir.file(name + ".crt"), "-days", "2",
             "-subj", "/CN=" + name});
}

class Https : public ::testing::Test {
  protected:
    void SetUp() override {
        makeCa(pki, "lab-ca");
        makeCa(pki, "other-ca");
        // the server's certificate, for 127.0.0.1, signed by the lab CA
        writeFile(pki.file("san.ext"), "subjectAltName=IP:127.0.0.1,DNS:localhost\n");
        openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                 "-keyout", pki.file("server.key"), "-out", pki.file("server.csr"), "-subj",
                 "/CN=127.0.0.1"});
        openssl({"x509", "-req", "-in", pki.file("server.csr"), "-CA", pki.file("lab-ca.crt"),
                 "-CAkey", pki.file("lab-ca.key"), "-CAcreateserial", "-days", "2", "-extfile",
                 pki.file("san.ext"), "-out", pki.file("server.crt")});
        server = std::make_unique<UpdateServer>(pki.file("server.crt"), pki.file("server.key"));
        ASSERT_EQ(
            server->publish(makeBird(images, 3412, "2.12.0", "VC-A"), {"--current"}).exitStatus, 0);
        ASSERT_EQ(server->device(kDevice, "VC-A").exitStatus, 0);
    }

    ProcessResult updater(std::vector<std::string> extra) {
        std::vector<std::string> argv{binaryPath("Updater"), "-u", server->url(), "-i",
                                      home.path(),           "-G", "-d",          kDevice};
        argv.insert(argv.end(), extra.begin(), extra.end());
        return runProcess(argv);
    }
    std::string stored() const { return home.file("updater/" + kDevice + "/3412.bird"); }

    TempDir pki, images, home;
    std::unique_ptr<UpdateServer> server;
};

TEST_F(Https, ThePrivateCaMustBeNamedForTheDownloadToHappen) {
    ASSERT_EQ(server->url().rfind("https://", 0), 0u);

    // no CA given, or another CA: refused, nothing stored
    for (const std::vector<std::string>& extra :
         {std::vector<std::string>{}, {"--ca-file", pki.file("other-ca.crt")}}) {
        ProcessResult r = updater(extra);
        EXPECT_EQ(r.exitStatus, 1) << r.out << r.err;
        EXPECT_NE(r.err.find("Server request failed for " + server->url()), std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find("The certificate of " + server->url() + " was not accepted"),
                  std::string::npos)
            << r.err;
        // libcurl's own reason follows
        EXPECT_NE(r.err.find("SSL certificate problem"), std::string::npos) << r.err;
        EXPECT_FALSE(fileExists(stored()));
    }

    // the lab's CA: downloaded over https
    ProcessResult r = updater({"--ca-file", pki.file("lab-ca.crt")});
    EXPECT_EQ(r.exitStatus, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Retrieving build 3412"), std::string::npos) << r.out;
    EXPECT_TRUE(fileExists(stored()));

    // a CA file that cannot be read is a parse failure that names it
    r = updater({"--ca-file", pki.file("missing.crt")});
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_NE(r.err.find("Cannot read CA file " + pki.file("missing.crt")), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("Application Usage:"), std::string::npos) << r.err;
}

} // namespace
