// The link to the web portal's chat page for a running tunnel, shown in the
// online report so the user can try the models in a browser.
#pragma once

#include <string>
#include <string_view>

namespace harlune::tunnel {

// "<app URL without trailing slashes>/chat" (the default portal when the app
// URL is empty), then "#url=<public URL>&token=<token>" when there is a
// token, else "?endpoint=<slug>" when there is an endpoint. Values are
// escaped as URL query components. The token sits in the fragment, which
// browsers never send to the portal's server.
std::string ChatURL(std::string_view appURL, std::string_view publicURL, std::string_view token,
                    std::string_view endpoint);

}  // namespace harlune::tunnel
