#include "headless/engine.h"

#include <quickjs.h>

#include <exception>
#include <utility>

#include "headless/prelude.h"

namespace ostrel::headless {

namespace fs = std::filesystem;
using ledger_core::make_unexpected;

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

Engine* engine_of(JSContext* ctx) { return static_cast<Engine*>(JS_GetContextOpaque(ctx)); }

enum class Want { Nothing, Text };

// Runs the engine's jobs until `promise` settles or the deadline passes.
ledger_core::Result<std::string, std::string> drive(JSContext* ctx, JSValue promise,
                                                    Clock::time_point deadline, Want want) {
  JSRuntime* rt = JS_GetRuntime(ctx);
  for (;;) {
    switch (JS_PromiseState(ctx, promise)) {
      case JS_PROMISE_PENDING: {
        if (Clock::now() >= deadline || engine_of(ctx)->stopping())
          return make_unexpected(std::string("插件执行超时"));
        JSContext* job_ctx = nullptr;
        int ran = JS_ExecutePendingJob(rt, &job_ctx);
        if (ran < 0) return make_unexpected("插件异常：" + take_exception(job_ctx ? job_ctx : ctx));
        if (ran == 0) return make_unexpected(std::string("Promise 未完成且没有待执行任务"));
        continue;
      }
      case JS_PROMISE_FULFILLED: {
        if (want == Want::Nothing) return std::string();
        Value result(ctx, JS_PromiseResult(ctx, promise));
        if (!JS_IsString(result.get())) {
          return make_unexpected(std::string("插件结果转换失败：expected a string, got ") +
                                 type_name(ctx, result.get()));
        }
        auto text = to_string(ctx, result.get());
        if (!text)
          return make_unexpected(std::string("插件结果转换失败：string conversion failed"));
        return std::move(*text);
      }
      case JS_PROMISE_REJECTED: {
        Value reason(ctx, JS_PromiseResult(ctx, promise));
        return make_unexpected("插件异常：" + reason_text(ctx, reason.get()));
      }
      default:
        return make_unexpected(std::string("插件异常：not a promise"));
    }
  }
}

// The string arguments of a native call; throws the engine's TypeError for a missing or non-string
// argument before the native does anything.
template <std::size_t N>
bool string_args(JSContext* ctx, int argc, JSValue* argv, std::array<std::string, N>& out) {
  for (std::size_t i = 0; i < N; ++i) {
    if (static_cast<int>(i) >= argc || !JS_IsString(argv[i])) {
      JS_ThrowTypeError(ctx, "argument %zu: expected a string, got %s", i + 1,
                        static_cast<int>(i) >= argc ? "undefined" : type_name(ctx, argv[i]));
      return false;
    }
    auto text = to_string(ctx, argv[i]);
    if (!text) {
      JS_ThrowTypeError(ctx, "argument %zu: string conversion failed", i + 1);
      return false;
    }
    out[i] = std::move(*text);
  }
  return true;
}

// One native: converts N string arguments and answers the host function's JSON text. Nothing
// thrown in C++ crosses into the engine.
template <std::size_t N, class F>
JSValue native(JSContext* ctx, int argc, JSValue* argv, F&& f) {
  // The engine asks for an interruption only every so many steps of script code, and one native
  // call may take a while (parsing and writing a large value), so a loop of native calls would run
  // on long after the deadline. Past it, a native does nothing and fails as the engine's own
  // interruption does, which no script code can catch.
  if (engine_of(ctx)->interrupted()) {
    JS_ThrowInternalError(ctx, "interrupted");
    JSValue error = JS_GetException(ctx);
    JS_SetUncatchableError(ctx, error);
    return JS_Throw(ctx, error);
  }
  std::array<std::string, N> args;
  if (!string_args(ctx, argc, argv, args)) return JS_EXCEPTION;
  try {
    std::string answer = f(engine_of(ctx)->host(), args);
    return JS_NewStringLen(ctx, answer.data(), answer.size());
  } catch (const std::exception& e) {
    return JS_ThrowInternalError(ctx, "host function failed: %s", e.what());
  } catch (...) {
    return JS_ThrowInternalError(ctx, "host function failed");
  }
}

JSValue cv_bus(JSContext* ctx, JSValue, int argc, JSValue* argv) {
  return native<3>(ctx, argc, argv,
                   [](HostFunctions& h, auto& a) { return h.bus(a[0], a[1], a[2]); });
}
JSValue cv_register(JSContext* ctx, JSValue, int argc, JSValue* argv) {
  return native<2>(ctx, argc, argv,
                   [](HostFunctions& h, auto& a) { return h.register_command(a[0], a[1]); });
}
JSValue cv_data_load(JSContext* ctx, JSValue, int argc, JSValue* argv) {
  return native<1>(ctx, argc, argv,
                   [](HostFunctions& h, auto& a) { return h.load_state(a[0], "data.json"); });
}
JSValue cv_data_save(JSContext* ctx, JSValue, int argc, JSValue* argv) {
  return native<2>(ctx, argc, argv,
                   [](HostFunctions& h, auto& a) { return h.save_state(a[0], "data.json", a[1]); });
}
JSValue cv_settings_load(JSContext* ctx, JSValue, int argc, JSValue* argv) {
  return native<1>(ctx, argc, argv,
                   [](HostFunctions& h, auto& a) { return h.load_state(a[0], "settings.json"); });
}
JSValue cv_settings_save(JSContext* ctx, JSValue, int argc, JSValue* argv) {
  return native<2>(ctx, argc, argv, [](HostFunctions& h, auto& a) {
    return h.save_state(a[0], "settings.json", a[1]);
  });
}
JSValue cv_host_info(JSContext* ctx, JSValue, int argc, JSValue* argv) {
  return native<1>(ctx, argc, argv, [](HostFunctions& h, auto& a) { return h.host_info(a[0]); });
}
JSValue cv_host_log(JSContext* ctx, JSValue, int argc, JSValue* argv) {
  return native<4>(ctx, argc, argv,
                   [](HostFunctions& h, auto& a) { return h.host_log(a[0], a[1], a[2], a[3]); });
}
JSValue cv_plugins_list(JSContext* ctx, JSValue, int argc, JSValue* argv) {
  return native<1>(ctx, argc, argv, [](HostFunctions& h, auto& a) { return h.plugins_list(a[0]); });
}
JSValue cv_parser_status(JSContext* ctx, JSValue, int argc, JSValue* argv) {
  return native<1>(ctx, argc, argv,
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

// Defines the natives read-only on the global object.
ledger_core::Result<void, std::string> install_host_functions(JSContext* ctx) {
  Value global(ctx, JS_GetGlobalObject(ctx));
  for (const auto& def : kNatives) {
    JSValue fn = JS_NewCFunction(ctx, def.fn, def.name, def.length);
    if (JS_IsException(fn)) return make_unexpected(take_exception(ctx));
    if (JS_DefinePropertyValueStr(ctx, global.get(), def.name, fn, 0) < 0)
      return make_unexpected(take_exception(ctx));
  }
  return {};
}

// Calls the global function `name` with `args`.
Value call_global(JSContext* ctx, const char* name, std::initializer_list<JSValue> args) {
  Value global(ctx, JS_GetGlobalObject(ctx));
  Value fn(ctx, JS_GetPropertyStr(ctx, global.get(), name));
  if (fn.is_exception()) return Value(ctx, JS_EXCEPTION);
  if (!JS_IsFunction(ctx, fn.get())) {
    return Value(ctx, JS_ThrowTypeError(ctx, "%s is not a function", name));
  }
  std::vector<JSValue> argv(args);
  return Value(ctx,
               JS_Call(ctx, fn.get(), JS_UNDEFINED, static_cast<int>(argv.size()), argv.data()));
}

// Plugins get no module loader: every import, static or dynamic, fails. Without this the engine
// would still hand out any module it has declared, so one plugin could import another's
// "plugin:<id>" module and reach its state.
char* refuse_import(JSContext* ctx, const char*, const char* name, void*) {
  JS_ThrowReferenceError(ctx, "could not load module '%s'", name);
  return nullptr;
}

}  // namespace

int interrupt_handler(JSRuntime*, void* opaque) {
  return static_cast<Engine*>(opaque)->interrupted() ? 1 : 0;
}

bool Engine::interrupted() {
  if (stopping()) return true;
  std::lock_guard<std::mutex> guard(deadline_mutex_);
  return deadline_ && Clock::now() >= *deadline_;
}

Engine::Engine(fs::path root, BusRunner bus, std::shared_ptr<PendingRegistrations> pending,
               std::shared_ptr<const std::atomic<bool>> stop)
    : host_(std::move(root), std::move(bus), std::move(pending)), stop_(std::move(stop)) {}

Engine::~Engine() {
  if (context_) JS_FreeContext(context_);
  if (runtime_) JS_FreeRuntime(runtime_);
}

ledger_core::Result<std::unique_ptr<Engine>, std::string> Engine::create(
    fs::path root, BusRunner bus, std::shared_ptr<PendingRegistrations> pending,
    std::shared_ptr<const std::atomic<bool>> stop) {
  std::unique_ptr<Engine> engine(
      new Engine(std::move(root), std::move(bus), std::move(pending), std::move(stop)));
  engine->runtime_ = JS_NewRuntime();
  if (!engine->runtime_) return make_unexpected(std::string("无法创建 QuickJS：out of memory"));
  JS_SetMemoryLimit(engine->runtime_, kEngineMemoryLimit);
  engine->context_ = JS_NewContext(engine->runtime_);
  if (!engine->context_) return make_unexpected(std::string("无法创建 JS 上下文：out of memory"));
  JSContext* ctx = engine->context_;
  JS_SetContextOpaque(ctx, engine.get());
  JS_SetInterruptHandler(engine->runtime_, interrupt_handler, engine.get());
  JS_SetModuleLoaderFunc(engine->runtime_, refuse_import, nullptr, nullptr);
  if (auto installed = install_host_functions(ctx); !installed)
    return make_unexpected(std::move(installed.error()));
  std::string_view prelude = prelude_script();
  Value done(ctx, JS_Eval(ctx, prelude.data(), prelude.size(), "<prelude>", JS_EVAL_TYPE_GLOBAL));
  if (done.is_exception())
    return make_unexpected("headless bootstrap 失败：" + take_exception(ctx));
  return engine;
}

void Engine::set_deadline(std::optional<Clock::time_point> deadline) {
  std::lock_guard<std::mutex> guard(deadline_mutex_);
  deadline_ = deadline;
}

ledger_core::Result<void, std::string> Engine::activate_plugin(std::string_view plugin_id,
                                                               const std::string& source,
                                                               Clock::time_point deadline) {
  JSContext* ctx = context_;
  const std::string name = "plugin:" + std::string(plugin_id);
  // The engine needs the text followed by a NUL byte, which std::string keeps.
  JSValue compiled = JS_Eval(ctx, source.c_str(), source.size(), name.c_str(),
                             JS_EVAL_TYPE_MODULE | JS_EVAL_FLAG_COMPILE_ONLY);
  if (JS_IsException(compiled)) return make_unexpected(take_exception(ctx));
  auto* module = static_cast<JSModuleDef*>(JS_VALUE_GET_PTR(compiled));
  Value evaluated(ctx, JS_EvalFunction(ctx, compiled));  // takes `compiled`
  if (evaluated.is_exception()) return make_unexpected(take_exception(ctx));
  if (JS_IsPromise(evaluated.get())) {
    auto done = drive(ctx, evaluated.get(), deadline, Want::Nothing);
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
  Value id(ctx, JS_NewStringLen(ctx, plugin_id.data(), plugin_id.size()));
  Value context = call_global(ctx, "__cv_make_context", {id.get()});
  if (context.is_exception()) return make_unexpected(take_exception(ctx));
  Value running = call_global(ctx, "__cv_run_activate", {activate.get(), context.get()});
  if (running.is_exception()) return make_unexpected(take_exception(ctx));
  auto done = drive(ctx, running.get(), deadline, Want::Nothing);
  if (!done) return make_unexpected(std::move(done.error()));
  return {};
}

ledger_core::Result<std::string, std::string> Engine::execute(std::string_view command_id,
                                                              std::string_view input_json,
                                                              std::optional<std::uint64_t> job_id,
                                                              Clock::time_point deadline) {
  JSContext* ctx = context_;
  const std::string job = job_id ? std::to_string(*job_id) : std::string();
  Value id(ctx, JS_NewStringLen(ctx, command_id.data(), command_id.size()));
  Value input(ctx, JS_NewStringLen(ctx, input_json.data(), input_json.size()));
  Value job_text(ctx, JS_NewStringLen(ctx, job.data(), job.size()));
  Value promise = call_global(ctx, "__cv_dispatch", {id.get(), input.get(), job_text.get()});
  if (promise.is_exception()) return make_unexpected(take_exception(ctx));
  return drive(ctx, promise.get(), deadline, Want::Text);
}

}  // namespace ostrel::headless
