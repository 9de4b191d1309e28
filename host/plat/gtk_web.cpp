// The GTK backend's web views: WebKitGTK views whose local UI comes from the
// web scheme (its requests go to the window as http://HOST/... requests), a
// small script at document start that gives the page window.chrome.webview,
// and navigation kept on the local UI.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "buildcfg.hpp"
#include "host/plat/native.hpp"
#include "host/plat/webtexts.hpp"

namespace host::plat {

namespace {

// The shared web context, passed around as the untyped env pointer; create_web_env keeps it for
// the rest of the process.
struct GEnv {
    WebKitWebContext* ctx = nullptr;
};

class GView;

// Key under which a GView stores its own address on its WebKit widget, so that on_scheme can get
// from a request's view back to the GView.
constexpr const char* kViewKey = "tovaro-view";

// Null for a null view, and for a view whose GView has already been destroyed, since the
// destructor clears the key.
GView* view_of(WebKitWebView* v) { return v != nullptr ? static_cast<GView*>(g_object_get_data(G_OBJECT(v), kViewKey)) : nullptr; }

// One request of the web scheme; finished exactly once.
class GResource final : public WebResource {
public:
    // Takes its own reference on the request, so the answer can come after the scheme callback has
    // returned.
    GResource(WebKitURISchemeRequest* req, std::string method, std::string url)
        : req_(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(req))), method_(std::move(method)), url_(std::move(url)) {}
    ~GResource() override {
        // An owner that drops the request without an answer still finishes it, as an error;
        // otherwise the page would wait for it forever.
        if (!finished_) fail(webtexts::kUnanswered);
        if (body_ != nullptr) g_object_unref(body_);
        g_object_unref(req_);
    }

    const std::string& method() const override { return method_; }
    const std::string& url() const override { return url_; }

    // Appends the request's headers to out in their order, repeated names included. False means
    // that the engine gave no header list at all, which is not the same as an empty one.
    bool headers(std::vector<std::pair<std::string, std::string>>& out) override {
        SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(req_);
        if (h == nullptr) return false;
        soup_message_headers_foreach(
            h,
            [](const char* name, const char* value, gpointer p) {
                auto* o = static_cast<std::vector<std::pair<std::string, std::string>>*>(p);
                std::string v = value != nullptr ? value : "";
                // The page's own origin, as the core knows it.
                if (g_ascii_strcasecmp(name, "Origin") == 0) {
                    // An origin that does not map to the local UI is passed on unchanged.
                    if (auto mapped = to_core_url(v)) v = *mapped;
                }
                o->emplace_back(name, std::move(v));
            },
            &out);
        return true;
    }

    // Gets the body stream on the first call and keeps it, so repeated calls go on with the same
    // stream and its read position. The reference is ours and is dropped in the destructor.
    Content open_content() override {
        if (body_ == nullptr) body_ = webkit_uri_scheme_request_get_http_body(req_);
        return body_ != nullptr ? Content::Stream : Content::None;
    }

    // Returns the bytes read, 0 at the end and -1 on an error. It also returns 0 when open_content
    // has not been called or found no body. A read may give fewer bytes than cap, so callers loop
    // until 0.
    long read_content(std::uint8_t* dst, std::size_t cap) override {
        if (body_ == nullptr) return 0;
        const gssize n = g_input_stream_read(body_, dst, cap, nullptr, nullptr);
        return n < 0 ? -1 : static_cast<long>(n);
    }

    void respond(const WebResponse& r) override {
        // The first answer wins, whether from respond or fail; later ones are ignored because
        // WebKit accepts only one finish per request.
        if (finished_) return;
        finished_ = true;
        // Copies the body, so r need not outlive this call while WebKit is still reading the
        // stream.
        GBytes* bytes = g_bytes_new(r.body.data(), r.body.size());
        GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
        g_bytes_unref(bytes);
        WebKitURISchemeResponse* res = webkit_uri_scheme_response_new(stream, static_cast<gint64>(r.body.size()));
        // A null reason lets the engine use the standard phrase for the status.
        webkit_uri_scheme_response_set_status(res, static_cast<guint>(r.status),
                                              r.reason.empty() ? nullptr : r.reason.c_str());
        webkit_uri_scheme_response_set_content_type(res, r.content_type.c_str());
        SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        // The core answers for its http origin, but the page was loaded from the web scheme. Left
        // as it is, the allowed origin would not match the page's and the engine would refuse the
        // response. Only an exact match is rewritten, so a value such as "*" goes through
        // unchanged.
        const std::string core_origin = std::string("http://") + buildcfg::LOCAL_UI_HOST;
        const std::string view_origin = std::string(buildcfg::WEB_SCHEME) + "://" + buildcfg::LOCAL_UI_HOST;
        for (const auto& [name, value] : r.headers) {
            // The page's origin back in the engine's terms.
            const bool mapped = g_ascii_strcasecmp(name.c_str(), "Access-Control-Allow-Origin") == 0 && value == core_origin;
            soup_message_headers_append(h, name.c_str(), mapped ? view_origin.c_str() : value.c_str());
        }
        webkit_uri_scheme_response_set_http_headers(res, h);  // takes h
        webkit_uri_scheme_request_finish_with_response(req_, res);
        g_object_unref(res);
        g_object_unref(stream);
    }

    void fail(std::string_view why) override {
        if (finished_) return;
        finished_ = true;
        // The length is given explicitly because a string_view need not end in a zero.
        GError* err = g_error_new(G_IO_ERROR, G_IO_ERROR_FAILED, "%.*s", static_cast<int>(why.size()), why.data());
        webkit_uri_scheme_request_finish_error(req_, err);
        g_error_free(err);
    }

private:
    WebKitURISchemeRequest* req_;
    std::string method_;
    std::string url_;
    GInputStream* body_ = nullptr;
    bool finished_ = false;
};

// One web view placed in a window's overlay. It owns a reference to the widget and to its content
// manager, and passes engine signals on to the handlers, each of which may be empty. The signals
// carry a raw pointer to this object, so the destructor disconnects them before anything else.
class GView final : public WebView {
public:
    GView(GEnv* env, HWND hwnd, GtkWidget* host, WebViewHandlers h) : hwnd_(hwnd), host_(host), h_(std::move(h)) {
        ucm_ = webkit_user_content_manager_new();
        // Makes the named message handler available to scripts; the signal connected next carries
        // the same name as its detail, so only this handler's messages arrive in on_message.
        webkit_user_content_manager_register_script_message_handler(ucm_, webtexts::kMessageHandler);
        g_signal_connect(ucm_, (std::string("script-message-received::") + webtexts::kMessageHandler).c_str(),
                         G_CALLBACK(on_message), this);
        // Runs in the top frame only and before the page's own scripts, so they find the bridge in
        // place when they start.
        WebKitUserScript* script = webkit_user_script_new(webtexts::kShim, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(ucm_, script);
        // The content manager keeps its own reference to the script.
        webkit_user_script_unref(script);
        // The context and the content manager can be set only while the view is constructed, hence
        // g_object_new with properties.
        view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", env->ctx, "user-content-manager",
                                             ucm_, nullptr));
        // A new widget has a floating reference; sinking it makes it ours, so view_ stays valid
        // even after the widget leaves its container.
        g_object_ref_sink(view_);
        g_object_set_data(G_OBJECT(view_), kViewKey, this);
        g_signal_connect(view_, "decide-policy", G_CALLBACK(on_policy), this);
        g_signal_connect(view_, "create", G_CALLBACK(on_create), this);
        g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
        g_signal_connect(view_, "load-failed", G_CALLBACK(on_load_failed), this);
        g_signal_connect(view_, "context-menu", G_CALLBACK(on_context_menu), this);
        GtkWidget* w = GTK_WIDGET(view_);
        // Shown and hidden by its window only, never by showing the window.
        gtk_widget_set_no_show_all(w, TRUE);
        gtk_widget_set_halign(w, GTK_ALIGN_FILL);
        gtk_widget_set_valign(w, GTK_ALIGN_FILL);
        gtk_overlay_add_overlay(GTK_OVERLAY(host_), w);
    }

    // Handlers go first, so that stopping the load and leaving the container cannot call back into
    // a half-destroyed object. Clearing the key makes on_scheme decline requests that still arrive
    // for this widget.
    ~GView() override {
        g_signal_handlers_disconnect_by_data(view_, this);
        g_signal_handlers_disconnect_by_data(ucm_, this);
        g_object_set_data(G_OBJECT(view_), kViewKey, nullptr);
        webkit_web_view_stop_loading(view_);
        // The parent is looked up afresh instead of using host_: the window may have been
        // destroyed before the view, and then there is no parent left.
        if (GTK_IS_WIDGET(view_) && gtk_widget_get_parent(GTK_WIDGET(view_)) != nullptr) {
            gtk_container_remove(GTK_CONTAINER(gtk_widget_get_parent(GTK_WIDGET(view_))), GTK_WIDGET(view_));
        }
        g_object_unref(view_);
        g_object_unref(ucm_);
    }

    // An overlay child is placed by its margins, so the rectangle is turned into distances from
    // the client edges. In an 800 by 500 client area, {10, 40, 790, 490} gives start 10, top 40,
    // end 10 and bottom 10. Edges beyond the client area are cut to 0, as margins cannot be
    // negative.
    void set_bounds(const Rect& r) override {
        const Rect c = get_client_rect(hwnd_);
        GtkWidget* w = GTK_WIDGET(view_);
        gtk_widget_set_margin_start(w, static_cast<gint>(std::max(0L, r.left)));
        gtk_widget_set_margin_top(w, static_cast<gint>(std::max(0L, r.top)));
        gtk_widget_set_margin_end(w, static_cast<gint>(std::max(0L, c.right - r.right)));
        gtk_widget_set_margin_bottom(w, static_cast<gint>(std::max(0L, c.bottom - r.bottom)));
    }

    void set_visible(bool visible) override { gtk_widget_set_visible(GTK_WIDGET(view_), visible ? TRUE : FALSE); }

    // Takes the core's http form of the address. False means that it has no form in the web scheme
    // and nothing was loaded; true only means that the load was requested, and its result comes
    // through navigation_completed.
    bool navigate(const std::string& http_url) override {
        auto url = to_view_url(http_url);
        if (!url) return false;
        webkit_web_view_load_uri(view_, url->c_str());
        return true;
    }

    void reload() override { webkit_web_view_reload(view_); }

    // Passes the JSON as the argument "text" of the script function instead of pasting it into the
    // source, so quotes and line breaks need no escaping. The string has to be valid UTF-8. True
    // means only that the call was queued.
    bool post_json(const std::string& json) override {
        GVariantBuilder b;
        g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&b, "{sv}", "text", g_variant_new_string(json.c_str()));
        webkit_web_view_call_async_javascript_function(
            view_, webtexts::kDeliver, -1, g_variant_builder_end(&b), nullptr, nullptr, nullptr,
            [](GObject* src, GAsyncResult* res, gpointer) {
                GError* err = nullptr;
                JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, &err);
                if (v != nullptr) g_object_unref(v);
                if (err != nullptr) g_error_free(err);
            },
            nullptr);
        return true;
    }

    void set_devtools(bool enabled) override {
        webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(view_), enabled ? TRUE : FALSE);
    }

    void set_context_menus(bool enabled) override { menus_ = enabled; }

    // Called by the scheme handler.
    void request(WebKitURISchemeRequest* req, std::string url) {
        const char* m = webkit_uri_scheme_request_get_http_method(req);
        auto res = std::make_shared<GResource>(req, m != nullptr ? m : "GET", std::move(url));
        if (h_.request) h_.request(std::move(res));
    }

private:
    static void on_message(WebKitUserContentManager*, WebKitJavascriptResult* r, gpointer p) {
        auto* self = static_cast<GView*>(p);
        JSCValue* v = webkit_javascript_result_get_js_value(r);
        std::optional<std::string> text;
        // Only strings are passed as text; any other value reaches the handler as no value, which
        // keeps it distinct from an empty string.
        if (v != nullptr && jsc_value_is_string(v)) {
            char* s = jsc_value_to_string(v);
            text = s != nullptr ? s : "";
            g_free(s);
        }
        if (self->h_.message) self->h_.message(text);
    }

    // Decides on navigations. FALSE leaves the decision to WebKit's default, while TRUE says it
    // has been made here, so ignore has to be called before TRUE is returned.
    static gboolean on_policy(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type, gpointer p) {
        auto* self = static_cast<GView*>(p);
        if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
            webkit_policy_decision_ignore(d);
            if (self->h_.new_window) self->h_.new_window();
            return TRUE;
        }
        // Response decisions and other types are left to the engine.
        if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
        WebKitNavigationAction* a =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(d));
        WebKitURIRequest* req = webkit_navigation_action_get_request(a);
        const char* uri = req != nullptr ? webkit_uri_request_get_uri(req) : nullptr;
        const std::string u = uri != nullptr ? uri : "";
        // about:blank and about:srcdoc leave nothing of ours; everything
        // else must be the local UI.
        if (to_core_url(u) || u.rfind("about:", 0) == 0) return FALSE;
        webkit_policy_decision_ignore(d);
        if (self->h_.navigation_refused) self->h_.navigation_refused(u);
        return TRUE;
    }

    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer p) {
        auto* self = static_cast<GView*>(p);
        if (self->h_.new_window) self->h_.new_window();
        // Null means that no view is made for the page's request; the window only hears that one
        // was wanted.
        return nullptr;
    }

    // Turns the load stages into handler calls. A failed load is also followed by the finished
    // stage, so that is where the outcome is reported: error_ is 0 unless on_load_failed has set
    // it since the load started.
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent ev, gpointer p) {
        auto* self = static_cast<GView*>(p);
        if (ev == WEBKIT_LOAD_STARTED) self->error_ = 0;
        if (ev == WEBKIT_LOAD_COMMITTED && self->h_.content_loading) self->h_.content_loading();
        if (ev == WEBKIT_LOAD_FINISHED && self->h_.navigation_completed) self->h_.navigation_completed(self->error_);
    }

    static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar*, GError* err, gpointer p) {
        // A missing error or a code of 0 is stored as -1, because 0 stands for success in
        // navigation_completed.
        static_cast<GView*>(p)->error_ = err != nullptr && err->code != 0 ? err->code : -1;
        // FALSE lets WebKit go on with its own error handling.
        return FALSE;
    }

    static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer p) {
        // TRUE suppresses the menu, FALSE lets WebKit show it.
        return static_cast<GView*>(p)->menus_ ? FALSE : TRUE;
    }

    HWND hwnd_;
    GtkWidget* host_;
    WebViewHandlers h_;
    WebKitUserContentManager* ucm_ = nullptr;
    WebKitWebView* view_ = nullptr;
    bool menus_ = true;
    int error_ = 0;
};

// Entry point for each request of the web scheme. It finds the GView by the widget, turns the
// address into the core's form and passes both on. A request without a live GView, or with an
// address that does not map, is finished here with a not-found error.
void on_scheme(WebKitURISchemeRequest* req, gpointer) {
    GView* v = view_of(webkit_uri_scheme_request_get_web_view(req));
    auto url = to_core_url(webkit_uri_scheme_request_get_uri(req));
    if (v == nullptr || !url) {
        GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, webtexts::kDeclined);
        webkit_uri_scheme_request_finish_error(req, err);
        g_error_free(err);
        return;
    }
    v->request(req, std::move(*url));
}

GEnv* make_env(const std::string& data_folder) {
    namespace fs = std::filesystem;
    // An empty data folder leaves the base path empty, and WebKit then uses its default
    // directories. Otherwise data and cache go into separate folders below kDataFolder.
    const fs::path base = data_folder.empty() ? fs::path() : fs::path(data_folder) / webtexts::kDataFolder;
    WebKitWebsiteDataManager* dm =
        base.empty() ? webkit_website_data_manager_new(nullptr)
                     : webkit_website_data_manager_new("base-data-directory", (base / "data").c_str(),
                                                       "base-cache-directory", (base / "cache").c_str(), nullptr);
    auto* env = new GEnv;
    env->ctx = webkit_web_context_new_with_website_data_manager(dm);
    // The context holds its own reference to the data manager.
    g_object_unref(dm);
    webkit_web_context_register_uri_scheme(env->ctx, buildcfg::WEB_SCHEME, on_scheme, env, nullptr);
    WebKitSecurityManager* sm = webkit_web_context_get_security_manager(env->ctx);
    // Registered as secure, the scheme's pages are not treated as insecure content; the CORS
    // registration below lets cross-origin requests to the scheme be made under the CORS rules.
    // Both are set before the first view loads a page.
    webkit_security_manager_register_uri_scheme_as_secure(sm, buildcfg::WEB_SCHEME);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, buildcfg::WEB_SCHEME);
    return env;
}

// Runs f once from the main loop, after the current call has returned. The heap copy is deleted by
// the source's destroy notifier, so it is freed even if the source is removed without running. A
// template instead of std::function allows captures that can only be moved.
template <typename F>
void later(F f) {
    auto* fn = new F(std::move(f));
    g_idle_add_full(
        G_PRIORITY_DEFAULT_IDLE,
        [](gpointer p) -> gboolean {
            (*static_cast<F*>(p))();
            return G_SOURCE_REMOVE;
        },
        fn, [](gpointer p) { delete static_cast<F*>(p); });
}

}  // namespace

// Reports the version of the library loaded at run time, as major.minor.micro; it cannot fail, so
// the result is 0.
int web_engine_version(std::string& out) {
    out = std::to_string(webkit_get_major_version()) + "." + std::to_string(webkit_get_minor_version()) + "." +
          std::to_string(webkit_get_micro_version());
    return 0;
}

// On 0 the completion follows later from the main loop, never inside this call; on a negative
// result it is not called at all.
int create_web_env(const std::string& data_folder, WebEnvDone done) {
    if (!native::has_display()) return -1;
    // One environment for the process: the scheme is registered once.
    static GEnv* env = nullptr;
    // Only the first call's data folder counts; later calls get the same environment.
    if (env == nullptr) env = make_env(data_folder);
    if (env == nullptr || env->ctx == nullptr) return -1;
    later([done = std::move(done)] {
        if (done) done(0, env);
    });
    return 0;
}

// Checks the window now and again in the idle step, as it may be destroyed in between; that late
// failure is reported to done as -1. On success done receives ownership of the view, and if done
// is empty the new view is destroyed at once.
int create_web_view(void* env, HWND hwnd, WebViewHandlers handlers, WebViewDone done) {
    if (env == nullptr || detail::native_of(hwnd) == nullptr) return -1;
    later([env, hwnd, handlers = std::move(handlers), done = std::move(done)]() mutable {
        void* host = native::web_host(detail::native_of(hwnd));
        if (host == nullptr) {
            if (done) done(-1, nullptr);
            return;
        }
        auto view = std::make_unique<GView>(static_cast<GEnv*>(env), hwnd, static_cast<GtkWidget*>(host),
                                            std::move(handlers));
        if (done) done(0, std::move(view));
    });
    return 0;
}

}  // namespace host::plat
