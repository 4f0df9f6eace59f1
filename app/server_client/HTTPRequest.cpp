// HTTP GETs to the update server through libcurl.
#include "HTTPRequest.h"

#include "Log.h"

#include <curl/curl.h>
#include <stdexcept>

namespace {
std::string sCaFile;

// libcurl's codes for a TLS peer that could not be verified or checked.
bool _certificate_problem(CURLcode rc) {
    switch (rc) {
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_INVALIDCERTSTATUS:
        return true;
    default:
        return false;
    }
}
} // namespace

void HTTPRequest::SetCaFile(const std::string& path) {
    sCaFile = path;
}

const std::string& HTTPRequest::CaFile() {
    return sCaFile;
}

HTTPResponse::HTTPResponse(const char* url) : request(url ? url : ""), httpStatus(0) {}

size_t HTTPRequest_ReceiveData(void* data, size_t size, size_t count, void* userp) {
    auto* response = static_cast<HTTPResponse*>(userp);
    const char* bytes = static_cast<const char*>(data);
    const size_t total = size * count;
    // the chunk is not zero-terminated: bound the preview by its length
    const int preview = static_cast<int>(total < 100 ? total : 100);
    Log::log(DEBUG_ServerComm, "rcv_data called (..., %d, %d, %08X) [%100.*s]\n",
             static_cast<int>(size), static_cast<int>(count),
             static_cast<uint32_t>(reinterpret_cast<uintptr_t>(userp)), preview, bytes);
    // runaway reply: stop before the body outgrows any firmware image
    if (response->size() + total > HTTPRequest::kMaxReplyBytes) {
        Log::log(DEBUG_ServerComm, "rcv_data returns 0 (reply larger than %zu bytes)\n",
                 HTTPRequest::kMaxReplyBytes);
        return 0;
    }
    response->process(bytes, total);
    Log::log(DEBUG_ServerComm, "rcv_data returns %d\n", static_cast<int>(total));
    return total;
}

std::string HTTPRequest::BuildUrl(const char* url,
                                  const std::map<std::string, std::string>& params) {
    std::string full = url ? url : "";
    if (!params.empty()) {
        full += "?";
        for (const auto& [key, value] : params) {
            full += key;
            full += "=";
            full += value;
            full += "&";
        }
    }
    return full;
}

HTTPResponse HTTPRequest::GET(const char* url, std::map<std::string, std::string>& params) {
    CURL* curl = curl_easy_init();
    const std::string full = BuildUrl(url, params);
    HTTPResponse response(full.c_str());
    if (!curl)
        throw std::runtime_error("Could not create curl instance");

    // options: stop at the first one that fails
    CURLcode rc = curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, HTTPRequest_ReceiveData);
    if (rc == CURLE_OK)
        rc = curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response);
    if (rc == CURLE_OK)
        rc = curl_easy_setopt(curl, CURLOPT_URL, full.c_str());
    // the web only, also for any redirection
    if (rc == CURLE_OK)
        rc = curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    if (rc == CURLE_OK)
        rc = curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    if (rc == CURLE_OK)
        rc = curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    if (rc == CURLE_OK)
        rc = curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    if (rc == CURLE_OK)
        rc = curl_easy_setopt(curl, CURLOPT_SSL_VERIFYSTATUS, 0L);
    // a private CA adds to the system's: the system's directory stays libcurl's CA path
    if (rc == CURLE_OK && !sCaFile.empty())
        rc = curl_easy_setopt(curl, CURLOPT_CAINFO, sCaFile.c_str());
    char detail[CURL_ERROR_SIZE] = "";
    if (rc == CURLE_OK)
        rc = curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, detail);
    // time-outs: a dead or stalled server must end in an error, never a hang. Signals are
    // off because the download runs this on a worker thread (libcurl's time-outs otherwise
    // use SIGALRM, which is not thread-safe).
    if (rc == CURLE_OK)
        rc = curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    if (rc == CURLE_OK)
        rc = curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
    if (rc == CURLE_OK)
        rc = curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, kLowSpeedLimitBytes);
    if (rc == CURLE_OK)
        rc = curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, kLowSpeedTimeSeconds);
    if (rc == CURLE_OK)
        rc = curl_easy_setopt(curl, CURLOPT_TIMEOUT, kTotalTimeoutSeconds);

    // transfer
    if (rc == CURLE_OK) {
        Log::log(DEBUG_ServerComm, "GET(%s)\n", full.c_str());
        rc = curl_easy_perform(curl);
    }
    long status = 0;
    if (rc == CURLE_OK)
        rc = curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    if (rc != CURLE_OK) {
        curl_easy_cleanup(curl);
        std::string text = curl_easy_strerror(rc);
        if (detail[0] != '\0')
            Log::log(DEBUG_ServerComm, "GET failed: %s\n", detail);
        // libcurl's detail names the certificate and why it failed; other failures keep
        // libcurl's plain text, which callers and the user's messages rely on
        if (_certificate_problem(rc)) {
            if (detail[0] != '\0')
                text += std::string(": ") + detail;
            throw HTTPCertificateError(text);
        }
        throw std::runtime_error(text);
    }

    response.set_status(status);
    curl_easy_cleanup(curl);
    return response;
}
