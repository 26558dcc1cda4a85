#include "headless/engine.h"

#include <pthread.h>
#include <quickjs.h>

#include <exception>
#include <new>
#include <utility>
#include <vector>

#include "headless/prelude.h"
#include "ostrel/headless/runtime.h"

namespace ostrel::headless {

namespace fs = std::filesystem;
using ledger_core::make_unexpected;

namespace {
constexpr std::size_t kNativeCount = 10;
}  // namespace

struct Engine::Plugin {
  Plugin(Engine* engine, std::string id) : engine(engine), id(std::move(id)) {
    natives.fill(JS_UNDEFINED);
  }
  ~Plugin() {
    if (!ctx) return;
    for (JSValue v : natives) JS_FreeValue(ctx, v);
    for (JSValue v : {dispatch, make_context, run_activate}) JS_FreeValue(ctx, v);
    JS_FreeContext(ctx);
  }
  Plugin(const Plugin&) = delete;
  Plugin& operator=(const Plugin&) = delete;

  Engine* engine;
  const std::string id;
  JSContext* ctx = nullptr;
  // Until its activation has ended the plugin's own scripts read its natives from the global
  // object; afterwards they read undefined there (a reference kept from loading still acts as
  // this plugin and no other).
  bool loading = true;
  std::array<JSValue, kNativeCount> natives;
  // The prelude's own functions that the engine calls, never read from the global object, where
  // the plugin's code could have put something else.
  JSValue dispatch = JS_UNDEFINED;
  JSValue make_context = JS_UNDEFINED;
  JSValue run_activate = JS_UNDEFINED;
};

namespace {

// One owned reference to a value of the engine.
class Value {
 public:
  Value(JSContext* ctx, JSValue v) : ctx_(ctx), v_(v) {}
  Value(const Value&) = delete;
  Value& operator=(const Value&) = delete;
  Value(Value&& o) noexcept : ctx_(o.ctx_), v_(o.v_) { o.v_ = JS_UNDEFINED; }
  ~Value() { JS_FreeValue(ctx_, v_); }

  JSValue get() const { return v_; }
  bool is_exception() const { return JS_IsException(v_); }

 private:
  JSContext* ctx_;
  JSValue v_;
};

// The engine writes a lone surrogate of a string as the three bytes of its code unit, which are
// no UTF-8: each such sequence becomes U+FFFD, of the same length, so that no text handed to the
// host (a log line, an error message) is invalid UTF-8.
void replace_lone_surrogates(std::string& text) {
  for (std::size_t i = 0; i + 2 < text.size(); ++i) {
    const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(text[at]); };
    if (byte(i) == 0xED && byte(i + 1) >= 0xA0 && byte(i + 1) <= 0xBF &&
        (byte(i + 2) & 0xC0) == 0x80) {
      text.replace(i, 3, "\xEF\xBF\xBD");
      i += 2;
    }
  }
}

// The value as text, or none when the engine cannot convert it.
std::optional<std::string> to_string(JSContext* ctx, JSValue v) {
  size_t len = 0;
  const char* s = JS_ToCStringLen(ctx, &len, v);
  if (!s) {
    JS_FreeValue(ctx, JS_GetException(ctx));
    return std::nullopt;
  }
  std::string text(s, len);
  JS_FreeCString(ctx, s);
  replace_lone_surrogates(text);
  return text;
}

const char* type_name(JSContext* ctx, JSValue v) {
  if (JS_IsUndefined(v)) return "undefined";
  if (JS_IsNull(v)) return "null";
  if (JS_IsBool(v)) return "boolean";
  if (JS_IsNumber(v)) return "number";
  if (JS_IsBigInt(ctx, v)) return "bigint";
  if (JS_IsString(v)) return "string";
  if (JS_IsSymbol(v)) return "symbol";
  if (JS_IsFunction(ctx, v)) return "function";
  return "object";
}

// A printable rendering of any value.
std::string render(JSContext* ctx, JSValue v) {
  if (auto text = to_string(ctx, v)) return *text;
  return std::string("[") + type_name(ctx, v) + "]";
}

// The pending exception as the engine writes it ("TypeError: …" for errors).
std::string take_exception(JSContext* ctx) {
  Value exception(ctx, JS_GetException(ctx));
  return render(ctx, exception.get());
}

// A rejection reason: an Error's message (empty when it has none), else the value printed.
std::string reason_text(JSContext* ctx, JSValue reason) {
  if (JS_IsError(ctx, reason)) {
    Value message(ctx, JS_GetPropertyStr(ctx, reason, "message"));
    if (message.is_exception()) {
      JS_FreeValue(ctx, JS_GetException(ctx));
      return "";
    }
    if (!JS_IsString(message.get())) return "";
    return to_string(ctx, message.get()).value_or("");
  }
  return render(ctx, reason);
}

// The plugin whose context `ctx` is. A C function runs in the context it was made in, whoever
// calls it, so a native always finds the plugin it belongs to here.
Engine::Plugin* plugin_of(JSContext* ctx) {
  return static_cast<Engine::Plugin*>(JS_GetContextOpaque(ctx));
}

// Runs the engine's jobs until `promise` settles or the deadline passes; the fulfilled value.
ledger_core::Result<Value, std::string> drive(JSContext* ctx, JSValue promise,
                                              Clock::time_point deadline) {
  JSRuntime* rt = JS_GetRuntime(ctx);
  for (;;) {
    switch (JS_PromiseState(ctx, promise)) {
      case JS_PROMISE_PENDING: {
        if (Clock::now() >= deadline || plugin_of(ctx)->engine->stopping())
          return make_unexpected(std::string("插件执行超时"));
        JSContext* job_ctx = nullptr;
        int ran = JS_ExecutePendingJob(rt, &job_ctx);
        // A job of another plugin's context (a finalizer the collector queued) that fails is
        // that plugin's failure, not this one's.
        if (ran < 0 && job_ctx && job_ctx != ctx) {
          JS_FreeValue(job_ctx, JS_GetException(job_ctx));
          continue;
        }
        if (ran < 0) return make_unexpected("插件异常：" + take_exception(job_ctx ? job_ctx : ctx));
        if (ran == 0) return make_unexpected(std::string("Promise 未完成且没有待执行任务"));
        continue;
      }
      case JS_PROMISE_FULFILLED:
        return Value(ctx, JS_PromiseResult(ctx, promise));
      case JS_PROMISE_REJECTED: {
        Value reason(ctx, JS_PromiseResult(ctx, promise));
        return make_unexpected("插件异常：" + reason_text(ctx, reason.get()));
      }
      default:
        return make_unexpected(std::string("插件异常：not a promise"));
    }
  }
}

// The length of a string value in UTF-16 units, which its UTF-8 form never has fewer bytes than;
// none when the engine cannot tell (the pending exception is dropped).
std::optional<std::int64_t> string_units(JSContext* ctx, JSValue v) {
  std::int64_t units = 0;
  if (JS_GetLength(ctx, v, &units) < 0) {
    JS_FreeValue(ctx, JS_GetException(ctx));
    return std::nullopt;
  }
  return units;
}

// The text of a string value when its UTF-8 form has at most `limit` bytes; none when it is
// longer (checked before anything is copied) or cannot be converted.
enum class TextError { TooLong, Unconvertible };
ledger_core::Result<std::string, TextError> bounded_text(JSContext* ctx, JSValue v,
                                                         std::size_t limit) {
  auto units = string_units(ctx, v);
  if (!units) return make_unexpected(TextError::Unconvertible);
  if (static_cast<std::uint64_t>(*units) > limit) return make_unexpected(TextError::TooLong);
  size_t len = 0;
  const char* s = JS_ToCStringLen(ctx, &len, v);
  if (!s) {
    JS_FreeValue(ctx, JS_GetException(ctx));
    return make_unexpected(TextError::Unconvertible);
  }
  if (len > limit) {
    JS_FreeCString(ctx, s);
    return make_unexpected(TextError::TooLong);
  }
  try {
    std::string text(s, len);
    JS_FreeCString(ctx, s);
    replace_lone_surrogates(text);
    return text;
  } catch (const std::bad_alloc&) {
    JS_FreeCString(ctx, s);
    throw;
  }
}

// What one string argument of a native may hold, and the failure envelope past it.
struct ArgLimit {
  std::size_t bytes;
  std::string_view message;
};
constexpr ArgLimit kShortArg{kShortArgLimit, "参数超过 4KB"};

// Where a native's arguments fail before it runs: the engine's TypeError for a missing or
// non-string argument (thrown), or a failure envelope for one longer than its limit.
enum class ArgsFailure { Thrown, TooLong };

// The string arguments of a native call, each checked against its limit before it is copied.
template <std::size_t N>
ledger_core::Result<void, ArgsFailure> string_args(JSContext* ctx, int argc, JSValue* argv,
                                                   const std::array<ArgLimit, N>& limits,
                                                   std::array<std::string, N>& out,
                                                   std::string_view& too_long) {
  for (std::size_t i = 0; i < N; ++i) {
    if (static_cast<int>(i) >= argc || !JS_IsString(argv[i])) {
      JS_ThrowTypeError(ctx, "argument %zu: expected a string, got %s", i + 1,
                        static_cast<int>(i) >= argc ? "undefined" : type_name(ctx, argv[i]));
      return make_unexpected(ArgsFailure::Thrown);
    }
  }
  for (std::size_t i = 0; i < N; ++i) {
    auto text = bounded_text(ctx, argv[i], limits[i].bytes);
    if (!text && text.error() == TextError::TooLong) {
      too_long = limits[i].message;
      return make_unexpected(ArgsFailure::TooLong);
    }
    if (!text) {
      JS_ThrowTypeError(ctx, "argument %zu: string conversion failed", i + 1);
      return make_unexpected(ArgsFailure::Thrown);
    }
    out[i] = std::move(*text);
  }
  return {};
}

// Throws the engine's own uncatchable interruption.
JSValue throw_interrupted(JSContext* ctx) {
  JS_ThrowInternalError(ctx, "interrupted");
  JSValue error = JS_GetException(ctx);
  JS_SetUncatchableError(ctx, error);
  return JS_Throw(ctx, error);
}

// One native: converts N string arguments and answers the host function's JSON text. Nothing
// thrown in C++ crosses into the engine: a failure of the host (memory included) fails the call.
template <std::size_t N, class F>
JSValue native(JSContext* ctx, int argc, JSValue* argv, const std::array<ArgLimit, N>& limits,
               F&& f) noexcept {
  Engine::Plugin& plugin = *plugin_of(ctx);
  Engine& engine = *plugin.engine;
  // The engine asks for an interruption only so often, and one native call may take a while
  // (parsing and writing a large value), so a loop of native calls would run on after the
  // deadline. Past it, a native does nothing and fails as the engine's own interruption does,
  // which no script code can catch.
  if (engine.interrupted()) return throw_interrupted(ctx);
  try {
    std::array<std::string, N> args;
    std::string_view too_long;
    if (auto converted = string_args(ctx, argc, argv, limits, args, too_long); !converted) {
      if (converted.error() == ArgsFailure::Thrown) return JS_EXCEPTION;
      const std::string answer = error_envelope("payload_too_large", too_long);
      return JS_NewStringLen(ctx, answer.data(), answer.size());
    }
    // The call acts as the plugin this native belongs to, whoever's turn it is: called from a
    // finalizer, a job or through a reference kept from loading, it is still that plugin's.
    HostFunctions& host = engine.host();
    host.set_acting_plugin(plugin.id);
    struct Reset {
      HostFunctions& host;
      ~Reset() { host.set_acting_plugin({}); }
    } reset{host};
    std::string answer = f(host, args);
    return JS_NewStringLen(ctx, answer.data(), answer.size());
  } catch (const std::exception& e) {
    return JS_ThrowInternalError(ctx, "host function failed: %s", e.what());
  } catch (...) {
    return JS_ThrowInternalError(ctx, "host function failed");
  }
}

JSValue cv_bus(JSContext* ctx, JSValue, int argc, JSValue* argv) {
  static constexpr std::array<ArgLimit, 3> kLimits{kShortArg, kShortArg,
                                                   ArgLimit{kBusInputLimit, "命令输入超过 8MB"}};
  return native<3>(ctx, argc, argv, kLimits,
                   [](HostFunctions& h, auto& a) { return h.bus(a[0], a[1], a[2]); });
}
JSValue cv_register(JSContext* ctx, JSValue, int argc, JSValue* argv) {
  static constexpr std::array<ArgLimit, 2> kLimits{
      kShortArg, ArgLimit{kDescriptorLimit, "命令描述符超过 1MB"}};
  return native<2>(ctx, argc, argv, kLimits,
                   [](HostFunctions& h, auto& a) { return h.register_command(a[0], a[1]); });
}
constexpr std::array<ArgLimit, 1> kIdOnly{kShortArg};
constexpr std::array<ArgLimit, 2> kStateSave{kShortArg, ArgLimit{kStateLimit, "插件状态超过 1MB"}};
JSValue cv_data_load(JSContext* ctx, JSValue, int argc, JSValue* argv) {
  return native<1>(ctx, argc, argv, kIdOnly,
                   [](HostFunctions& h, auto& a) { return h.load_state(a[0], "data.json"); });
}
JSValue cv_data_save(JSContext* ctx, JSValue, int argc, JSValue* argv) {
  return native<2>(ctx, argc, argv, kStateSave,
                   [](HostFunctions& h, auto& a) { return h.save_state(a[0], "data.json", a[1]); });
}
JSValue cv_settings_load(JSContext* ctx, JSValue, int argc, JSValue* argv) {
  return native<1>(ctx, argc, argv, kIdOnly,
                   [](HostFunctions& h, auto& a) { return h.load_state(a[0], "settings.json"); });
}
JSValue cv_settings_save(JSContext* ctx, JSValue, int argc, JSValue* argv) {
  return native<2>(ctx, argc, argv, kStateSave, [](HostFunctions& h, auto& a) {
    return h.save_state(a[0], "settings.json", a[1]);
  });
}
JSValue cv_host_info(JSContext* ctx, JSValue, int argc, JSValue* argv) {
  return native<1>(ctx, argc, argv, kIdOnly,
                   [](HostFunctions& h, auto& a) { return h.host_info(a[0]); });
}
JSValue cv_host_log(JSContext* ctx, JSValue, int argc, JSValue* argv) {
  static constexpr ArgLimit kLogText{kLogTextLimit, "日志内容超过 256KB"};
  static constexpr std::array<ArgLimit, 4> kLimits{kShortArg, kShortArg, kLogText, kLogText};
  return native<4>(ctx, argc, argv, kLimits,
                   [](HostFunctions& h, auto& a) { return h.host_log(a[0], a[1], a[2], a[3]); });
}
JSValue cv_plugins_list(JSContext* ctx, JSValue, int argc, JSValue* argv) {
  return native<1>(ctx, argc, argv, kIdOnly,
                   [](HostFunctions& h, auto& a) { return h.plugins_list(a[0]); });
}
JSValue cv_parser_status(JSContext* ctx, JSValue, int argc, JSValue* argv) {
  return native<1>(ctx, argc, argv, kIdOnly,
                   [](HostFunctions& h, auto& a) { return h.parser_status(a[0]); });
}

struct NativeDef {
  const char* name;
  JSCFunction* fn;
  int length;
};
constexpr NativeDef kNatives[] = {
    {"__cv_bus", cv_bus, 3},
    {"__cv_register", cv_register, 2},
    {"__cv_data_load", cv_data_load, 1},
    {"__cv_data_save", cv_data_save, 2},
    {"__cv_settings_load", cv_settings_load, 1},
    {"__cv_settings_save", cv_settings_save, 2},
    {"__cv_host_info", cv_host_info, 1},
    {"__cv_host_log", cv_host_log, 4},
    {"__cv_plugins_list", cv_plugins_list, 1},
    {"__cv_parser_status", cv_parser_status, 1},
};
static_assert(std::size(kNatives) == kNativeCount);

// Calls `fn` with `args` (this undefined).
Value call(JSContext* ctx, JSValue fn, std::initializer_list<JSValue> args) {
  std::vector<JSValue> argv(args);
  return Value(ctx, JS_Call(ctx, fn, JS_UNDEFINED, static_cast<int>(argv.size()), argv.data()));
}

// Plugins get no module loader: every import, static or dynamic, fails, also of the plugin's own
// module "plugin:<id>".
char* refuse_import(JSContext* ctx, const char*, const char* name, void*) {
  JS_ThrowReferenceError(ctx, "could not load module '%s'", name);
  return nullptr;
}

}  // namespace

constexpr const char* kWatchdogName = "headless-watch";

// What the getters of the native globals see.
JSValue read_native(JSContext* ctx, JSValue, int, JSValue*, int magic) {
  Engine::Plugin& plugin = *plugin_of(ctx);
  if (!plugin.loading) return JS_UNDEFINED;
  return JS_DupValue(ctx, plugin.natives[static_cast<std::size_t>(magic)]);
}

// Defines each native as a read-only global of the plugin's context whose value only its loading
// sees.
ledger_core::Result<void, std::string> install_host_functions(Engine::Plugin& plugin) {
  JSContext* ctx = plugin.ctx;
  Value global(ctx, JS_GetGlobalObject(ctx));
  for (std::size_t i = 0; i < kNativeCount; ++i) {
    const auto& def = kNatives[i];
    JSValue fn = JS_NewCFunction(ctx, def.fn, def.name, def.length);
    if (JS_IsException(fn)) return make_unexpected(take_exception(ctx));
    plugin.natives[i] = fn;
    JSValue getter = JS_NewCFunctionMagic(ctx, read_native, def.name, 0, JS_CFUNC_generic_magic,
                                          static_cast<int>(i));
    if (JS_IsException(getter)) return make_unexpected(take_exception(ctx));
    JSAtom name = JS_NewAtom(ctx, def.name);
    if (name == JS_ATOM_NULL) {
      JS_FreeValue(ctx, getter);
      return make_unexpected(take_exception(ctx));
    }
    // Neither configurable nor writable: the plugin's code does not replace it for the prelude.
    const int defined = JS_DefinePropertyGetSet(ctx, global.get(), name, getter, JS_UNDEFINED, 0);
    JS_FreeAtom(ctx, name);
    if (defined < 0) return make_unexpected(take_exception(ctx));
  }
  return {};
}

int interrupt_handler(JSRuntime*, void* opaque) {
  return static_cast<Engine*>(opaque)->interrupted() ? 1 : 0;
}

void Interruption::stop() {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    stop_.store(true);
  }
  changed_.notify_all();
}

void Interruption::set_deadline(std::optional<Clock::time_point> deadline) {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    deadline_ = deadline;
  }
  changed_.notify_all();
}

bool Interruption::due() const {
  if (stop_.load()) return true;
  std::lock_guard<std::mutex> guard(mutex_);
  return deadline_ && Clock::now() >= *deadline_;
}

void Interruption::watch(const std::function<void()>& poke) {
  // Often enough that script code past a first request stops within a blink, rare enough to cost
  // nothing while the engine finishes the step it is in.
  constexpr auto kRepeat = std::chrono::milliseconds(100);
  std::unique_lock<std::mutex> lock(mutex_);
  while (!finished_) {
    if (stop_.load() || (deadline_ && Clock::now() >= *deadline_)) {
      poke();
      changed_.wait_for(lock, kRepeat);
    } else if (deadline_) {
      changed_.wait_until(lock, *deadline_);
    } else {
      changed_.wait(lock);
    }
  }
}

void Interruption::finish() {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    finished_ = true;
  }
  changed_.notify_all();
}

Engine::Engine(fs::path root, BusRunner bus, std::shared_ptr<PendingRegistrations> pending,
               std::shared_ptr<Interruption> interruption,
               std::shared_ptr<ledger_core::store::Store> store)
    : host_(std::move(root), std::move(bus), std::move(pending), std::move(store)),
      interruption_(std::move(interruption)) {}

Engine::~Engine() {
  if (watchdog_.joinable()) {
    interruption_->finish();
    watchdog_.join();
  }
  plugins_.clear();
  closed_.clear();
  if (runtime_) JS_FreeRuntime(runtime_);
}

ledger_core::Result<std::unique_ptr<Engine>, std::string> Engine::create(
    fs::path root, BusRunner bus, std::shared_ptr<PendingRegistrations> pending,
    std::shared_ptr<Interruption> interruption, std::shared_ptr<ledger_core::store::Store> store) {
  std::unique_ptr<Engine> engine(new Engine(std::move(root), std::move(bus), std::move(pending),
                                            std::move(interruption), std::move(store)));
  engine->runtime_ = JS_NewRuntime();
  if (!engine->runtime_) return make_unexpected(std::string("无法创建 QuickJS：out of memory"));
  JS_SetMemoryLimit(engine->runtime_, kEngineMemoryLimit);
  JS_SetInterruptHandler(engine->runtime_, interrupt_handler, engine.get());
  // Compiling stops at the deadline like everything else, but one pass of the engine's compiler
  // cannot stop once it has started and takes time in proportion to the source: no source text
  // longer than a main.js may be is compiled at all, by eval and the Function constructors
  // neither.
  JS_SetSourceLimit(engine->runtime_, kScriptLimit);
  try {
    engine->watchdog_ = std::thread([interruption = engine->interruption_, rt = engine->runtime_] {
      interruption->watch([rt] { JS_RequestInterrupt(rt); });
    });
    // Named at once: it would carry the engine thread's name until it runs.
    pthread_setname_np(engine->watchdog_.native_handle(), kWatchdogName);
  } catch (const std::system_error& e) {
    return make_unexpected(std::string("无法启动 headless 运行时：") + e.what());
  }
  JS_SetModuleLoaderFunc(engine->runtime_, refuse_import, nullptr, nullptr);
  return engine;
}

ledger_core::Result<std::unique_ptr<Engine::Plugin>, std::string> Engine::make_plugin(
    std::string_view id) {
  auto plugin = std::make_unique<Plugin>(this, std::string(id));
  plugin->ctx = JS_NewContext(runtime_);
  if (!plugin->ctx) return make_unexpected(std::string("无法创建 JS 上下文：out of memory"));
  JSContext* ctx = plugin->ctx;
  JS_SetContextOpaque(ctx, plugin.get());
  if (auto installed = install_host_functions(*plugin); !installed)
    return make_unexpected(std::move(installed.error()));
  std::string_view prelude = prelude_script();
  Value done(ctx, JS_Eval(ctx, prelude.data(), prelude.size(), "<prelude>", JS_EVAL_TYPE_GLOBAL));
  if (done.is_exception())
    return make_unexpected("headless bootstrap 失败：" + take_exception(ctx));
  // The prelude's value: the functions the engine calls.
  auto take = [&](const char* name, JSValue& into) {
    into = JS_GetPropertyStr(ctx, done.get(), name);
    return JS_IsFunction(ctx, into);
  };
  if (!take("dispatch", plugin->dispatch) || !take("makeContext", plugin->make_context) ||
      !take("runActivate", plugin->run_activate)) {
    JS_FreeValue(ctx, JS_GetException(ctx));
    return make_unexpected(std::string("headless bootstrap 失败：prelude functions missing"));
  }
  return plugin;
}

void Engine::set_deadline(std::optional<Clock::time_point> deadline) {
  interruption_->set_deadline(deadline);
}

ledger_core::Result<void, std::string> Engine::activate_plugin(std::string_view plugin_id,
                                                               const std::string& source,
                                                               Clock::time_point deadline) {
  auto made = make_plugin(plugin_id);
  if (!made) return make_unexpected(std::move(made.error()));
  std::unique_ptr<Plugin> plugin = std::move(*made);
  host_.open_registrations(plugin->id);
  auto activated = run_module(*plugin, source, deadline);
  host_.close_registrations();
  plugin->loading = false;
  if (!activated) {
    JS_CloseContext(plugin->ctx);
    closed_.push_back(std::move(plugin));
    return activated;
  }
  std::string id = plugin->id;
  plugins_.insert_or_assign(std::move(id), std::move(plugin));
  return {};
}

ledger_core::Result<void, std::string> Engine::run_module(Plugin& plugin, const std::string& source,
                                                          Clock::time_point deadline) {
  JSContext* ctx = plugin.ctx;
  const std::string name = "plugin:" + plugin.id;
  // The engine needs the text followed by a NUL byte, which std::string keeps.
  JSValue compiled = JS_Eval(ctx, source.c_str(), source.size(), name.c_str(),
                             JS_EVAL_TYPE_MODULE | JS_EVAL_FLAG_COMPILE_ONLY);
  if (JS_IsException(compiled)) return make_unexpected(take_exception(ctx));
  auto* module = static_cast<JSModuleDef*>(JS_VALUE_GET_PTR(compiled));
  Value evaluated(ctx, JS_EvalFunction(ctx, compiled));  // takes `compiled`
  if (evaluated.is_exception()) return make_unexpected(take_exception(ctx));
  if (JS_IsPromise(evaluated.get())) {
    auto done = drive(ctx, evaluated.get(), deadline);
    if (!done) return make_unexpected(std::move(done.error()));
  }

  Value ns(ctx, JS_GetModuleNamespace(ctx, module));
  if (ns.is_exception()) return make_unexpected(take_exception(ctx));
  Value activate(ctx, JS_GetPropertyStr(ctx, ns.get(), "activate"));
  if (activate.is_exception()) return make_unexpected(take_exception(ctx));
  if (!JS_IsFunction(ctx, activate.get())) {
    return make_unexpected(std::string("TypeError: export activate is not a function (got ") +
                           type_name(ctx, activate.get()) + ")");
  }
  Value id(ctx, JS_NewStringLen(ctx, plugin.id.data(), plugin.id.size()));
  Value context = call(ctx, plugin.make_context, {id.get()});
  if (context.is_exception()) return make_unexpected(take_exception(ctx));
  Value running = call(ctx, plugin.run_activate, {activate.get(), context.get()});
  if (running.is_exception()) return make_unexpected(take_exception(ctx));
  auto done = drive(ctx, running.get(), deadline);
  if (!done) return make_unexpected(std::move(done.error()));
  return {};
}

ledger_core::Result<std::string, Engine::Failure> Engine::execute(
    std::string_view plugin_id, std::string_view command_id, std::string_view input_json,
    std::optional<std::uint64_t> job_id, Clock::time_point deadline) {
  auto failed = [](std::string message) {
    return make_unexpected(Failure{"plugin_error", std::move(message)});
  };
  auto plugin = plugins_.find(plugin_id);
  if (plugin == plugins_.end())
    return failed("插件异常：command_not_found: " + std::string(command_id));
  JSContext* ctx = plugin->second->ctx;
  const std::string job = job_id ? std::to_string(*job_id) : std::string();
  Value id(ctx, JS_NewStringLen(ctx, command_id.data(), command_id.size()));
  Value input(ctx, JS_NewStringLen(ctx, input_json.data(), input_json.size()));
  Value job_text(ctx, JS_NewStringLen(ctx, job.data(), job.size()));
  Value promise = call(ctx, plugin->second->dispatch, {id.get(), input.get(), job_text.get()});
  if (promise.is_exception()) return failed(take_exception(ctx));
  auto result = drive(ctx, promise.get(), deadline);
  if (!result) return failed(std::move(result.error()));
  if (!JS_IsString(result->get())) {
    return failed(std::string("插件结果转换失败：expected a string, got ") +
                  type_name(ctx, result->get()));
  }
  // The host reads the result and hands it to a client: a text longer than a client may send the
  // host is refused before it is copied.
  auto text = bounded_text(ctx, result->get(), kResultLimit);
  if (!text && text.error() == TextError::TooLong)
    return make_unexpected(Failure{"payload_too_large", "插件结果超过 8MB"});
  if (!text) return failed("插件结果转换失败：string conversion failed");
  return std::move(*text);
}

bool Engine::settle() {
  JSRuntime* rt = runtime_;
  JSContext* job_ctx = nullptr;
  while (JS_IsJobPending(rt) && !interrupted()) {
    if (JS_ExecutePendingJob(rt, &job_ctx) < 0) JS_FreeValue(job_ctx, JS_GetException(job_ctx));
  }
  // Each job left is interrupted at its first step, so it settles nothing and queues nothing.
  // A microsecond or so each: a second at most, far beyond what a plugin queues within its deadline.
  constexpr std::size_t kDrainLimit = 1'000'000;
  draining_ = true;
  std::size_t drained = 0;
  for (; JS_IsJobPending(rt) && drained < kDrainLimit; ++drained) {
    JS_RequestInterrupt(rt);
    if (JS_ExecutePendingJob(rt, &job_ctx) < 0) JS_FreeValue(job_ctx, JS_GetException(job_ctx));
  }
  draining_ = false;
  return !JS_IsJobPending(rt);
}

}  // namespace ostrel::headless
