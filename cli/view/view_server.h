// The viewer's HTTP server: a local web app's rules around the API.
//
// A request is answered only when its Host is this server's own address
// (so a page of another site, rebound by DNS to 127.0.0.1, gets 403), and
// only with the session cookie, which the first URL's token is exchanged
// for. Nothing else is served: the page's files are compiled in, the data
// comes from the API, and no request names a file.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "cli/view/view_api.h"

namespace gbnview {

struct ServeOptions {
    std::string bind = "127.0.0.1";
    int port = 0;  // 0: a free one
};

class ViewServer {
public:
    explicit ViewServer(ViewApi& api);
    ~ViewServer();
    // Binds; false with `why`. port() then tells the port.
    bool Bind(const ServeOptions& options, std::string& why);
    int port() const { return m_port; }
    // The first URL, with the token.
    std::string Url() const;
    // Serves until Stop(); from another thread.
    bool Serve();
    void Stop();

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
    int m_port = 0;
};

// 128 bits or more from the system's random source, as hex.
std::string RandomHex(size_t bytes);

}  // namespace gbnview
