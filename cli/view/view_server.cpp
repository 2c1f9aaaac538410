/*
 * Puts the API and the built-in page behind HTTP. Bind opens the port, then installs Gate and the
 * routes, since Gate needs the final port number to check the Host header. Gate runs ahead of each
 * route: it swaps the token in the first URL for a session cookie and refuses requests that lack
 * that cookie. The route handlers check query numbers and pass them to ViewApi, and Send writes
 * its reply. Url and Serve are meant for after a successful Bind.
 */
#include "cli/view/view_server.h"

#include <httplib.h>

#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <random>

#include "cli/selection.h"
#include "cli/view/assets.h"

namespace gbnview {

namespace {

const char* const COOKIE = "gbnview";

bool SameText(const std::string& a, const std::string& b) {
    // no early exit: the time taken says nothing of where they differ
    if (a.size() != b.size()) return false;
    // Gathers every differing bit, so it ends at 0 only when all the bytes agree.
    unsigned char diff = 0;
    for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

// A missing parameter is no error: it returns true and leaves `out` alone, so the caller's
// starting value is the default. Empty text, trailing characters and numbers out of range return
// false.
bool Integer(const httplib::Request& req, const char* name, int64_t& out) {
    if (!req.has_param(name)) return true;
    const std::string text = req.get_param_value(name);
    char* end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would be
    // misread.
    errno = 0;
    const long long v = std::strtoll(text.c_str(), &end, 10);
    if (text.empty() || *end != 0 || errno == ERANGE) return false;
    out = v;
    return true;
}

void Send(httplib::Response& res, const Reply& reply) {
    res.status = reply.status;
    // with its charset named, httplib does not compress it: Brotli at its
    // default quality costs more than sending the bytes to this machine
    res.set_content(reply.json, "application/json; charset=utf-8");
}

// Walks the items between semicolons: in "a=1; gbnview=ff" it passes over a=1, skips the blank and
// returns ff. The key includes the equals sign, so a cookie named gbnview2 does not match. No
// match gives an empty string, which fails Gate's comparison by its length.
std::string CookieOf(const httplib::Request& req) {
    const std::string all = req.get_header_value("Cookie");
    const std::string key = std::string(COOKIE) + "=";
    size_t at = 0;
    while (at < all.size()) {
        while (at < all.size() && (all[at] == ' ' || all[at] == ';')) ++at;
        const size_t end = all.find(';', at);
        const std::string item = all.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (item.compare(0, key.size(), key) == 0) return item.substr(key.size());
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return std::string();
}

}  // namespace

std::string RandomHex(size_t bytes) {
    std::random_device random;  // the system's source (getrandom on Linux)
    static const char digits[] = "0123456789abcdef";
    std::string out;
    // Each draw supplies four bytes, lowest first: 16 bytes take four draws and give 32 digits,
    // while 6 bytes take two and use half of the second.
    for (size_t i = 0; i < bytes; i += 4) {
        const unsigned int v = random();
        for (size_t k = 0; k < 4 && i + k < bytes; ++k) {
            const unsigned int b = (v >> (8 * k)) & 0xFF;
            out += digits[b >> 4];
            out += digits[b & 15];
        }
    }
    return out;
}

struct ViewServer::Impl {
    explicit Impl(ViewApi& a) : api(a) {}
    ViewApi& api;
    httplib::Server server;
    std::string host;
    // The token travels in the URL and the session in the cookie. They are drawn separately, so
    // knowing one does not give the other, and both last as long as this server object.
    std::string token = RandomHex(16);
    std::string session = RandomHex(16);

    bool HostAllowed(const httplib::Request& req, int port) const {
        // The port is part of the comparison, so a Host without it is refused.
        const std::string h = req.get_header_value("Host"), p = ":" + std::to_string(port);
        return h == "127.0.0.1" + p || h == "localhost" + p || (host != "127.0.0.1" && h == host + p);
    }
    // Handled ends the request here; Unhandled lets it go on to its route. The headers are set
    // first so that refusals and the redirect carry them too.
    httplib::Server::HandlerResponse Gate(const httplib::Request& req, httplib::Response& res, int port) {
        res.set_header("Cache-Control", "no-store");
        res.set_header("X-Content-Type-Options", "nosniff");
        res.set_header("Referrer-Policy", "no-referrer");
        res.set_header("Content-Security-Policy",
                       "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; frame-ancestors 'none'");
        // `why` goes into the JSON unescaped, so it must hold no quotes or backslashes.
        auto refuse = [&res](const char* why) {
            res.status = 403;
            res.set_content(std::string("{\"error\":\"") + why + "\"}", "application/json; charset=utf-8");
            return httplib::Server::HandlerResponse::Handled;
        };
        if (!HostAllowed(req, port)) return refuse("this server answers only to its own address");
        if (req.path == "/" && req.has_param("token")) {
            if (!SameText(req.get_param_value("token"), token)) return refuse("wrong token");
            res.set_header("Set-Cookie", std::string(COOKIE) + "=" + session + "; HttpOnly; SameSite=Strict; Path=/");
            // The redirect takes the token out of the address shown; the browser then asks for "/"
            // with its new cookie.
            res.set_redirect("/", 303);
            return httplib::Server::HandlerResponse::Handled;
        }
        if (!SameText(CookieOf(req), session)) return refuse("open the address gbn view printed, with its token");
        return httplib::Server::HandlerResponse::Unhandled;
    }
    void Routes();
};

void ViewServer::Impl::Routes() {
    size_t count = 0;
    const Asset* assets = Assets(count);
    for (size_t i = 0; i < count; ++i) {
        // Copied into the handler, which runs long after this loop has ended.
        const Asset a = assets[i];
        server.Get(a.path, [a](const httplib::Request&, httplib::Response& res) {
            res.set_content(reinterpret_cast<const char*>(a.data), a.size, a.type);
        });
    }
    server.Get("/api/info", [this](const httplib::Request&, httplib::Response& res) { Send(res, api.Info()); });
    server.Get("/api/lines", [this](const httplib::Request&, httplib::Response& res) { Send(res, api.Lines()); });
    server.Get("/api/map", [this](const httplib::Request& req, httplib::Response& res) {
        int64_t width = 1000;
        // The range is checked before the cast to int, which could otherwise cut off a large
        // number.
        if (!Integer(req, "width", width) || width < 1 || width > 100000) return Send(res, ErrorReply(400, "bad width"));
        Send(res, api.Map(req.get_param_value("channel"), static_cast<int>(width)));
    });
    server.Get("/api/profile", [this](const httplib::Request& req, httplib::Response& res) {
        ProfileAsk ask;
        // Starts at -1 so that a missing line fails the check below, whereas missing from, to and
        // width keep ProfileAsk's defaults.
        int64_t line = -1, width = ask.width;
        if (!Integer(req, "line", line) || !Integer(req, "from", ask.from) || !Integer(req, "to", ask.to) ||
            !Integer(req, "width", width) || width < 1 || width > 100000 || line < 0 || line > INT32_MAX)
            return Send(res, ErrorReply(400, "bad line, from, to or width"));
        ask.line = static_cast<int>(line);
        ask.width = static_cast<int>(width);
        ask.channels = SplitList(req.get_param_value("channels"));
        Send(res, api.Profile(ask));
    });
    server.Get("/api/stats", [this](const httplib::Request& req, httplib::Response& res) {
        int64_t line = -1;
        if (!Integer(req, "line", line) || line < 0 || line > INT32_MAX) return Send(res, ErrorReply(400, "bad line"));
        Send(res, api.Stats(static_cast<int>(line)));
    });
}

ViewServer::ViewServer(ViewApi& api) : m_impl(new Impl(api)) {}
// Defined here, where Impl is complete, because unique_ptr needs the full type to delete it.
ViewServer::~ViewServer() = default;

bool ViewServer::Bind(const ServeOptions& options, std::string& why) {
    m_impl->host = options.bind;
    // set before the socket is made: small answers are not held back for an ACK
    m_impl->server.set_tcp_nodelay(true);
    if (options.port == 0) {
        m_port = m_impl->server.bind_to_any_port(options.bind.c_str());
    } else {
        m_port = m_impl->server.bind_to_port(options.bind.c_str(), options.port) ? options.port : -1;
    }
    // Both ways of binding report failure as a port that is not positive.
    if (m_port <= 0) {
        why = "cannot listen on " + options.bind + ":" + std::to_string(options.port) + ": " + std::strerror(errno);
        return false;
    }
    const int port = m_port;
    Impl* impl = m_impl.get();
    impl->server.set_pre_routing_handler(
        [impl, port](const httplib::Request& req, httplib::Response& res) { return impl->Gate(req, res, port); });
    impl->Routes();
    return true;
}

std::string ViewServer::Url() const {
    const std::string host = m_impl->host == "0.0.0.0" ? "127.0.0.1" : m_impl->host;
    return "http://" + host + ":" + std::to_string(m_port) + "/?token=" + m_impl->token;
}

// Blocks its thread until Stop is called or listening ends by itself.
bool ViewServer::Serve() { return m_impl->server.listen_after_bind(); }
void ViewServer::Stop() { m_impl->server.stop(); }

}  // namespace gbnview
