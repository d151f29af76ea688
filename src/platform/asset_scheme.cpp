/*
 * Each request for the page scheme is turned into one call of the asset handler, whose status,
 * type, body and policy go back through finish_with; an exception on the way becomes a plain-text
 * 500 answer.
 */
#include "platform/asset_scheme.h"

#include <utility>

#include "common/guard.h"
#include "platform/scheme_response.h"

namespace morla::platform {

namespace {

void on_page_request(WebKitURISchemeRequest* request, gpointer data) {
  // Set only after finish_with has returned, so a failure in the handler still gets the 500
  // answer, while one raised after that point does not finish the request a second time.
  bool answered = false;
  guarded(
      "the page file callback",
      [&] {
        const auto& assets = *static_cast<const AssetHandler*>(data);
        const char* path = webkit_uri_scheme_request_get_path(request);
        AssetResponse answer = assets(path != nullptr ? path : "");
        // Only the body is moved out; the type's c_str() points into `answer`, which lives until
        // the call returns. An empty type is sent as generic binary data.
        finish_with(request, answer.status,
                    answer.mime_type.empty() ? "application/octet-stream" : answer.mime_type.c_str(),
                    std::move(answer.body), answer.content_security_policy);
        answered = true;
      },
      [&](const char* error) {
        if (answered) return;
        finish_with(request, 500, "text/plain;charset=utf-8",
                    std::string("The page file could not be served: ") + error, std::nullopt);
      });
}

}  // namespace

void register_asset_scheme(WebKitWebContext* context, const AssetHandler* assets) {
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kPageScheme);
  // The handler is passed by pointer, not copied, and the null destroy callback leaves its
  // ownership with the caller. The const_cast only fits the gpointer parameter: on_page_request
  // casts it back to const.
  webkit_web_context_register_uri_scheme(context, kPageScheme, on_page_request,
                                         const_cast<AssetHandler*>(assets), nullptr);
}

}  // namespace morla::platform
