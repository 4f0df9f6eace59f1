// update-server: the reference update server. Run by a web server as a CGI/1.1 program it
// answers one update-server request at /cgi/u from a catalog directory; started by a web
// server on a FastCGI listening socket (its standard input) it answers request after request
// in one process; run from a shell it publishes BIRD images and device, model and recovery
// entries into that catalog.

#include "AtomicFile.h"
#include "BirdFile.h"
#include "Catalog.h"
#include "Query.h"
#include "Minisign.h"
#include "TerminalText.h"
#include "base64.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcgiapp.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char* const HELP = R"(Usage:
  update-server                     as a CGI program (REQUEST_METHOD set): answer one request
                                    from the catalog named by VC_UPDATE_CATALOG; as a FastCGI
                                    program (standard input a listening socket): answer
                                    requests until the web server stops it
  update-server publish CATALOG IMAGE [--current] [--device SERIAL]... [--unlisted]
                       [--signature SIG | --no-signature]
        add a BIRD image (build, version and model come from its descriptor);
        --current makes it its model's current build, --device a device's (registering
        the device with the image's model when it is new); --unlisted keeps it out of
        build lists (it is still served when asked for by number); its minisign signature
        IMAGE.minisig (or SIG) is published with it when present (op=sig serves it);
        --no-signature publishes the image alone
  update-server device CATALOG SERIAL MODEL [--fw ID] [--build N]
        register a device (SERIAL in hexadecimal) with its model, firmware identifier
        (default: the model) and own current build (default: its model's)
  update-server recovery CATALOG W0 W1 W2 W3 SERIAL BUILD
        map a chip fingerprint (four hexadecimal words) to a serial number and a build
)";

// ---- CGI side ---------------------------------------------------------------------------

struct Reply {
    Reply() = default;
    Reply(int s, std::string b, std::string f = "")
        : status(s), body(std::move(b)), file(std::move(f)) {}
    int status = 200;
    std::string body;
    // a file whose bytes are the body, for the web server to send itself (X-Sendfile)
    std::string file;
};

Reply _bad(const std::string& why) {
    return {400, "bad request: " + why + "\n"};
}

const char* _reason(int status) {
    switch (status) {
    case 200:
        return "OK";
    case 400:
        return "Bad Request";
    case 405:
        return "Method Not Allowed";
    case 503:
        return "Service Unavailable";
    default:
        return "Internal Server Error";
    }
}

// The CGI reply text: headers, a blank line and the body. A HEAD reply carries the headers
// of the GET reply and no body (RFC 9110 9.3.2); a 405 names the methods that are allowed
// (RFC 9110 15.5.6).
std::string _format(const Reply& reply, bool head) {
    std::string text = "Status: " + std::to_string(reply.status) + " " + _reason(reply.status) +
                       "\r\nContent-Type: text/plain\r\n";
    if (!reply.file.empty()) {
        // the web server sends the file with its own length (and nothing to a HEAD)
        return text + "X-Sendfile: " + reply.file + "\r\n\r\n";
    }
    text += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
    if (reply.status == 405)
        text += "Allow: GET, HEAD\r\n";
    if (reply.status == 503)
        text += "Retry-After: 1\r\n";
    text += "\r\n";
    if (!head)
        text += reply.body;
    return text;
}

// A catalog that is missing or cannot be read is the server's misconfiguration, not an empty
// catalog: answering "unknown device" from it would send clients away with a wrong verdict.
// Returns the reason, "" when the catalog directory can be read.
std::string _catalogProblem(const char* root) {
    struct stat st;
    if (stat(root, &st) != 0)
        return std::strerror(errno);
    if (!S_ISDIR(st.st_mode))
        return "not a directory";
    if (access(root, R_OK | X_OK) != 0)
        return std::strerror(errno);
    return "";
}

std::string _hex8(uint32_t value) {
    char text[9];
    std::snprintf(text, sizeof text, "%08X", value);
    return text;
}

const Reply kUnknownDevice{200, "error: unknown device\n"};

// The device named by sn=, or the reply to send instead.
std::optional<CatalogDevice>
_device(const Catalog& catalog, const std::map<std::string, std::string>& params, Reply& reply) {
    auto sn = params.find("sn");
    if (sn == params.end()) {
        reply = _bad("missing sn");
        return std::nullopt;
    }
    auto serial = ParseNumber(sn->second, 16, 8);
    if (!serial) {
        reply = _bad("sn is not a hexadecimal serial number");
        return std::nullopt;
    }
    auto device = catalog.FindDevice(*serial);
    if (!device)
        reply = kUnknownDevice;
    return device;
}

Reply _query(const Catalog& catalog, const std::map<std::string, std::string>& params) {
    Reply reply;
    auto device = _device(catalog, params, reply);
    if (!device)
        return reply;
    const uint32_t build = catalog.CurrentBuild(*device);
    if (build == 0)
        return {200, "error: no current build\n"};
    return {200, "ok\n" + std::to_string(build) + "\n" + device->firmware + "\n"};
}

Reply _builds(const Catalog& catalog, const std::map<std::string, std::string>& params) {
    Reply reply;
    auto device = _device(catalog, params, reply);
    if (!device)
        return reply;
    std::string body = "ok\n";
    for (const auto& image : catalog.BuildsFor(*device))
        body += std::to_string(image.build) + ";" + image.version + "\n";
    return {200, body};
}

// The build that a bird or sig request names for a known device with the right firmware
// identifier, or the reply to send instead.
std::optional<uint32_t> _requestedBuild(const Catalog& catalog,
                                        const std::map<std::string, std::string>& params,
                                        Reply& reply) {
    auto bld = params.find("bld");
    auto fw = params.find("fw");
    if (bld == params.end() || fw == params.end()) {
        reply = _bad("missing bld or fw");
        return std::nullopt;
    }
    auto build = ParseNumber(bld->second, 10, 10);
    if (!build) {
        reply = _bad("bld is not a build number");
        return std::nullopt;
    }
    auto noCal = params.find("no_cal");
    if (noCal != params.end() && noCal->second != "true" && noCal->second != "false") {
        reply = _bad("no_cal is neither true nor false");
        return std::nullopt;
    }
    auto device = _device(catalog, params, reply);
    if (!device)
        return std::nullopt;
    if (fw->second != device->firmware) {
        reply = {200, "error: unknown firmware\n"};
        return std::nullopt;
    }
    if (!catalog.FindImage(*build)) {
        reply = {200, "error: unknown build\n"};
        return std::nullopt;
    }
    return build;
}

Reply _sig(const Catalog& catalog, const std::map<std::string, std::string>& params) {
    Reply reply;
    auto build = _requestedBuild(catalog, params, reply);
    if (!build)
        return reply;
    auto signature = catalog.Signature(*build);
    if (!signature)
        return {200, "error: no signature\n"};
    return {200, "ok\n" +
                     base64_encode(reinterpret_cast<const unsigned char*>(signature->data()),
                                   signature->size()) +
                     "\n"};
}

Reply _bird(const Catalog& catalog, const std::map<std::string, std::string>& params,
            bool webServerSends) {
    Reply reply;
    auto build = _requestedBuild(catalog, params, reply);
    if (!build)
        return reply;

    // the reply as publish encoded it, sent by the web server itself when it offers that
    // (VC_UPDATE_X_SENDFILE): no encoding and no copy through this program per request
    if (webServerSends) {
        const std::string cached = catalog.EncodedReplyPath(*build);
        if (!cached.empty())
            return {200, "", cached};
    }
    FILE* f = std::fopen(catalog.ImagePath(*build).c_str(), "rb");
    if (!f)
        return {500, "cannot read image\n"};
    std::string data;
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        data.append(buf, n);
    const bool failed = std::ferror(f);
    std::fclose(f);
    if (failed)
        return {500, "cannot read image\n"};
    return {200,
            "ok\n" +
                base64_encode(reinterpret_cast<const unsigned char*>(data.data()), data.size()) +
                "\n"};
}

Reply _fix(const Catalog& catalog, const std::map<std::string, std::string>& params) {
    auto fp = params.find("fp");
    if (fp == params.end())
        return _bad("missing fp");
    // four words of eight hexadecimal digits, one space apart
    const std::string& text = fp->second;
    uint32_t words[4];
    if (text.size() != 35)
        return _bad("fp is not four hexadecimal words");
    for (int i = 0; i < 4; i++) {
        if (i > 0 && text[static_cast<size_t>(i) * 9 - 1] != ' ')
            return _bad("fp is not four hexadecimal words");
        auto word = ParseNumber(text.substr(static_cast<size_t>(i) * 9, 8), 16, 8);
        if (!word)
            return _bad("fp is not four hexadecimal words");
        words[i] = *word;
    }
    auto entry = catalog.FindRecovery(words);
    if (!entry)
        return {200, "error: unknown chip\n"};
    return {200, "ok\n" + _hex8(entry->serialNumber) + "\n" + std::to_string(entry->build) + "\n"};
}

// What one request needs from its surroundings: its variables (the process environment
// for CGI, the request's parameters for FastCGI) and the web server's error log.
struct Request {
    std::function<const char*(const char*)> variable;
    std::function<void(const std::string&)> logError;
};

Reply _answer(const Request& request) {
    const char* method = request.variable("REQUEST_METHOD");
    if (!method || (std::strcmp(method, "GET") != 0 && std::strcmp(method, "HEAD") != 0))
        return {405, "only GET and HEAD\n"};
    const char* root = request.variable("VC_UPDATE_CATALOG");
    if (!root || !*root) {
        request.logError("update-server: no catalog configured (VC_UPDATE_CATALOG)\n");
        return {500, "no catalog configured\n"};
    }
    const std::string problem = _catalogProblem(root);
    if (!problem.empty()) {
        request.logError("update-server: catalog " + std::string(root) + ": " + problem + "\n");
        return {500, "catalog unavailable\n"};
    }
    const char* query = request.variable("QUERY_STRING");
    auto params = ParseQuery(query ? query : "");
    if (!params)
        return _bad("malformed query");
    auto op = params->find("op");
    if (op == params->end())
        return _bad("missing op");

    const Catalog catalog(root);
    try {
        if (op->second == "hi")
            return {200, "ok\n"};
        if (op->second == "qu")
            return _query(catalog, *params);
        if (op->second == "builds")
            return _builds(catalog, *params);
        if (op->second == "bird") {
            const char* sendFile = request.variable("VC_UPDATE_X_SENDFILE");
            return _bird(catalog, *params, sendFile && std::strcmp(sendFile, "1") == 0);
        }
        if (op->second == "sig")
            return _sig(catalog, *params);
        if (op->second == "fix")
            return _fix(catalog, *params);
    } catch (const std::exception& e) {
        request.logError("update-server: " + std::string(e.what()) + "\n");
        return {500, "catalog error\n"};
    }
    return _bad("unknown op");
}

bool _isHead(const Request& request) {
    const char* method = request.variable("REQUEST_METHOD");
    return method && std::strcmp(method, "HEAD") == 0;
}

// One request from the environment; the reply on standard output, errors on standard error.
void _serveCgi() {
    const Request request{[](const char* name) { return std::getenv(name); },
                          [](const std::string& text) { std::fputs(text.c_str(), stderr); }};
    const std::string text = _format(_answer(request), _isHead(request));
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

// Requests from the web server's connections on the listening socket until the web server
// closes it or stops the process. One thread accepts them and hands them to the thread that
// answers; while VC_UPDATE_MAX_WAITING requests (default 32) already wait for it, a new one
// is answered 503 at once, so that a flood gets a clear "busy" instead of replies that come
// too late or are cut. Every request reads the catalog anew, so what is published while the
// program runs is served at once.
int _serveFastCgi() {
    if (FCGX_Init() != 0) {
        std::fprintf(stderr, "update-server: cannot start FastCGI\n");
        return 1;
    }
    size_t maxWaiting = 32;
    if (const char* text = std::getenv("VC_UPDATE_MAX_WAITING")) {
        auto value = ParseNumber(text, 10, 6);
        if (!value) {
            std::fprintf(stderr, "update-server: VC_UPDATE_MAX_WAITING is not a count: %s\n", text);
            return 1;
        }
        maxWaiting = *value;
    }

    auto answer = [](FCGX_Request& fcgi, const std::function<Reply(const Request&)>& reply) {
        const Request request{
            [&fcgi](const char* name) -> const char* { return FCGX_GetParam(name, fcgi.envp); },
            [&fcgi](const std::string& text) {
                FCGX_PutStr(text.data(), int(text.size()), fcgi.err);
            }};
        const std::string text = _format(reply(request), _isHead(request));
        FCGX_PutStr(text.data(), int(text.size()), fcgi.out);
        FCGX_Finish_r(&fcgi);
    };

    std::mutex lock;
    std::condition_variable ready;
    std::deque<std::unique_ptr<FCGX_Request>> waiting;
    bool closed = false;
    bool finished = false;
    std::thread worker([&] {
        for (;;) {
            std::unique_ptr<FCGX_Request> next;
            {
                std::unique_lock<std::mutex> hold(lock);
                ready.wait(hold, [&] { return closed || !waiting.empty(); });
                if (waiting.empty()) {
                    finished = true;
                    ready.notify_all();
                    return;
                }
                next = std::move(waiting.front());
                waiting.pop_front();
            }
            answer(*next, _answer);
        }
    });
    for (;;) {
        auto fcgi = std::make_unique<FCGX_Request>();
        FCGX_InitRequest(fcgi.get(), 0, 0);
        if (FCGX_Accept_r(fcgi.get()) < 0)
            break;
        std::unique_lock<std::mutex> hold(lock);
        if (waiting.size() >= maxWaiting) {
            hold.unlock();
            answer(*fcgi, [](const Request&) { return Reply{503, "busy, try again\n"}; });
            continue;
        }
        waiting.push_back(std::move(fcgi));
        ready.notify_one();
    }
    // the web server closed the socket or asked the process to stop (libfcgi turns SIGTERM
    // into the end of accepting): the requests taken in are answered, but a request that
    // hangs (a catalog on a stuck file system) does not keep the process alive for ever
    std::unique_lock<std::mutex> hold(lock);
    closed = true;
    ready.notify_all();
    if (!ready.wait_for(hold, std::chrono::seconds(10), [&] { return finished; })) {
        std::fprintf(stderr, "update-server: a request still runs after 10 s; stopping\n");
        std::_Exit(1);
    }
    hold.unlock();
    worker.join();
    return 0;
}

// ---- publishing side --------------------------------------------------------------------

uint32_t _parseSerial(const char* text) {
    auto value = ParseNumber(text, 16, 8);
    if (!value || *value == 0)
        throw CatalogError(std::string("not a serial number: ") + text);
    return *value;
}

uint32_t _parseBuild(const char* text) {
    auto value = ParseNumber(text, 10, 10);
    if (!value || *value == 0)
        throw CatalogError(std::string("not a build number: ") + text);
    return *value;
}

// The descriptor's 16-byte model field (bytes 48-63) without its space padding.
std::string _modelOf(const BirdFile& bird) {
    auto descriptors = bird.FindBlocks(BirdFile::BLOCK_DESCRIPTOR);
    if (descriptors.empty() || descriptors[0].length < 64)
        return "";
    std::string model(reinterpret_cast<const char*>(descriptors[0].content) + 48, 16);
    model = model.substr(0, model.find('\0'));
    while (!model.empty() && model.back() == ' ')
        model.pop_back();
    return model;
}

int _publish(int argc, char** argv) {
    if (argc < 4)
        throw CatalogError("publish needs CATALOG and IMAGE");
    Catalog catalog(argv[2]);
    const std::string imagePath = argv[3];
    bool current = false, listed = true, unsigned_ = false;
    std::string signaturePath;
    std::vector<uint32_t> devices;
    for (int i = 4; i < argc; i++) {
        const std::string arg = argv[i];
        if (arg == "--current") {
            current = true;
        } else if (arg == "--signature" && i + 1 < argc) {
            signaturePath = argv[++i];
        } else if (arg == "--no-signature") {
            unsigned_ = true;
        } else if (arg == "--unlisted") {
            listed = false;
        } else if (arg == "--device" && i + 1 < argc) {
            devices.push_back(_parseSerial(argv[++i]));
        } else {
            throw CatalogError("unknown option " + arg);
        }
    }

    // descriptor: build, version and model; the header and the size first
    const std::string problem = BirdFile::CheckFile(imagePath.c_str());
    if (!problem.empty())
        throw CatalogError(imagePath + ": " + problem);
    CatalogImage image;
    try {
        BirdFile bird(imagePath.c_str());
        image.build = bird.GetBuild();
        image.version = bird.GetVersion();
        image.model = _modelOf(bird);
    } catch (const std::exception& e) {
        throw CatalogError(imagePath + ": " + e.what());
    }
    if (image.build == 0)
        throw CatalogError(imagePath + " names no build in its descriptor");
    if (image.model.empty())
        throw CatalogError(imagePath + " names no model in its descriptor");
    image.listed = listed;
    CheckCatalogText(image.version, "the descriptor's version");
    CheckCatalogText(image.model, "the descriptor's model");

    // its signature: named, or beside the image; it must at least be a signature file
    if (unsigned_ && !signaturePath.empty())
        throw CatalogError("--signature and --no-signature exclude each other");
    if (signaturePath.empty() && !unsigned_ && access((imagePath + ".minisig").c_str(), F_OK) == 0)
        signaturePath = imagePath + ".minisig";
    if (!signaturePath.empty()) {
        std::string why;
        const std::optional<std::string> text = WholeFile_Read(signaturePath, why);
        if (!text)
            throw CatalogError("cannot read signature " + signaturePath + ": " + why);
        if (!Minisign_ParseSignature(*text, why))
            throw CatalogError(signaturePath + " is not a minisign signature: " + why);
    }

    const CatalogWriteLock lock(argv[2]);
    catalog.AddImage(imagePath, image, signaturePath);
    if (current)
        catalog.SetModelBuild(image.model, image.build);
    for (uint32_t serial : devices) {
        CatalogDevice device = catalog.FindDevice(serial).value_or(CatalogDevice{});
        if (device.model.empty())
            device.model = image.model;
        device.serialNumber = serial;
        device.build = image.build;
        catalog.SetDevice(device);
    }
    std::printf("published build %u (version %s, model %s)%s\n", image.build,
                TerminalSafe(image.version).c_str(), TerminalSafe(image.model).c_str(),
                signaturePath.empty() ? "" : (" with signature " + signaturePath).c_str());
    return 0;
}

int _deviceCommand(int argc, char** argv) {
    if (argc < 5)
        throw CatalogError("device needs CATALOG SERIAL MODEL");
    Catalog catalog(argv[2]);
    CatalogDevice device;
    device.serialNumber = _parseSerial(argv[3]);
    device.model = argv[4];
    if (device.model.empty())
        throw CatalogError("empty model name");
    for (int i = 5; i < argc; i++) {
        const std::string arg = argv[i];
        if (arg == "--fw" && i + 1 < argc)
            device.firmware = argv[++i];
        else if (arg == "--build" && i + 1 < argc)
            device.build = _parseBuild(argv[++i]);
        else
            throw CatalogError("unknown option " + arg);
    }
    const CatalogWriteLock lock(argv[2]);
    catalog.SetDevice(device);
    return 0;
}

int _recoveryCommand(int argc, char** argv) {
    if (argc != 9)
        throw CatalogError("recovery needs CATALOG W0 W1 W2 W3 SERIAL BUILD");
    Catalog catalog(argv[2]);
    uint32_t words[4];
    for (int i = 0; i < 4; i++) {
        auto word = ParseNumber(argv[3 + i], 16, 8);
        if (!word)
            throw CatalogError(std::string("not a fingerprint word: ") + argv[3 + i]);
        words[i] = *word;
    }
    const CatalogRecovery entry{_parseSerial(argv[7]), _parseBuild(argv[8])};
    const CatalogWriteLock lock(argv[2]);
    catalog.SetRecovery(words, entry);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 1 && std::getenv("REQUEST_METHOD")) {
        _serveCgi();
        return 0;
    }
    if (argc == 1 && !FCGX_IsCGI())
        return _serveFastCgi();
    const std::string command = argc > 1 ? argv[1] : "";
    try {
        if (command == "publish")
            return _publish(argc, argv);
        if (command == "device")
            return _deviceCommand(argc, argv);
        if (command == "recovery")
            return _recoveryCommand(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "update-server: %s\n", e.what());
        return 1;
    }
    std::fputs(HELP, command == "--help" || command == "-h" ? stdout : stderr);
    return command == "--help" || command == "-h" ? 0 : 1;
}
