// The embedded engine's own bookkeeping after an interruption: the watchdog may ask for another
// interruption at any moment after the deadline, also while the engine is passing the first one
// on, and that must not leave a module's evaluation unsettled; and wherever the interruption
// lands in the promise machinery, it is passed on as itself, never made a rejection.

#include <gtest/gtest.h>
#include <quickjs.h>

#include <string>

namespace {

struct Deadline {
  bool passed = false;
};

int past_deadline(JSRuntime*, void* opaque) { return static_cast<Deadline*>(opaque)->passed; }

// What a host function does once the deadline has passed: it throws the uncatchable
// interruption. The watchdog's next request arrives right after.
JSValue interrupted_then_asked_again(JSContext* ctx, JSValue, int, JSValue*) {
  JSRuntime* rt = JS_GetRuntime(ctx);
  static_cast<Deadline*>(JS_GetRuntimeOpaque(rt))->passed = true;
  JS_ThrowInternalError(ctx, "interrupted");
  JSValue error = JS_GetException(ctx);
  JS_SetUncatchableError(ctx, error);
  JS_Throw(ctx, error);
  JS_RequestInterrupt(rt);
  return JS_EXCEPTION;
}

std::string message(JSContext* ctx, JSValue error) {
  JSValue text = JS_GetPropertyStr(ctx, error, "message");
  const char* s = JS_ToCString(ctx, text);
  std::string out = s ? s : "";
  JS_FreeCString(ctx, s);
  JS_FreeValue(ctx, text);
  return out;
}

TEST(EngineInterrupt, AModuleStoppedAtItsDeadlineIsRejectedWithTheInterruption) {
  Deadline deadline;
  JSRuntime* rt = JS_NewRuntime();
  JS_SetRuntimeOpaque(rt, &deadline);
  JS_SetInterruptHandler(rt, past_deadline, &deadline);
  JSContext* ctx = JS_NewContext(rt);
  JSValue global = JS_GetGlobalObject(ctx);
  JS_SetPropertyStr(ctx, global, "stop",
                    JS_NewCFunction(ctx, interrupted_then_asked_again, "stop", 0));
  JS_FreeValue(ctx, global);

  const std::string source = "stop();\nexport const never = 1;\n";
  JSValue compiled = JS_Eval(ctx, source.c_str(), source.size(), "plugin:p",
                             JS_EVAL_TYPE_MODULE | JS_EVAL_FLAG_COMPILE_ONLY);
  ASSERT_FALSE(JS_IsException(compiled));
  JSValue evaluated = JS_EvalFunction(ctx, compiled);
  ASSERT_FALSE(JS_IsException(evaluated));
  ASSERT_TRUE(JS_IsPromise(evaluated));
  ASSERT_EQ(JS_PromiseState(ctx, evaluated), JS_PROMISE_REJECTED);
  JSValue reason = JS_PromiseResult(ctx, evaluated);
  EXPECT_EQ(message(ctx, reason), "interrupted");
  JS_FreeValue(ctx, reason);
  JS_FreeValue(ctx, evaluated);
  JS_FreeContext(ctx);
  JS_FreeRuntime(rt);
}

// The interruption alone, as a poll or a host function past the deadline throws it, with no
// further one asked for: whatever happens next is the engine passing this one on.
JSValue interrupted(JSContext* ctx, JSValue, int, JSValue*) {
  JS_ThrowInternalError(ctx, "interrupted");
  JSValue error = JS_GetException(ctx);
  JS_SetUncatchableError(ctx, error);
  return JS_Throw(ctx, error);
}

struct Engine {
  JSRuntime* rt = JS_NewRuntime();
  JSContext* ctx = JS_NewContext(rt);
  Engine() {
    JSValue global = JS_GetGlobalObject(ctx);
    JS_SetPropertyStr(ctx, global, "stop", JS_NewCFunction(ctx, interrupted, "stop", 0));
    JS_FreeValue(ctx, global);
  }
  ~Engine() {
    JS_FreeContext(ctx);
    JS_FreeRuntime(rt);
  }
  // The message of what the script (or the job it leaves) throws; what it returns otherwise.
  // `before_run` is called once the script is compiled.
  template <class F = void (*)()>
  std::string run(const std::string& source, F&& before_run = [] {}) {
    JSValue value = JS_Eval(ctx, source.c_str(), source.size(), "<test>",
                            JS_EVAL_TYPE_GLOBAL | JS_EVAL_FLAG_COMPILE_ONLY);
    if (!JS_IsException(value)) {
      before_run();
      value = JS_EvalFunction(ctx, value);
    }
    if (!JS_IsException(value)) {
      for (JSContext* job_ctx = nullptr; JS_IsJobPending(rt);) {
        if (JS_ExecutePendingJob(rt, &job_ctx) < 0) {
          JS_FreeValue(ctx, value);
          value = JS_EXCEPTION;
          break;
        }
      }
    }
    // Reading the outcome is no part of the run: nothing interrupts it.
    JS_SetInterruptHandler(rt, nullptr, nullptr);
    if (!JS_IsException(value)) {
      const char* s = JS_ToCString(ctx, value);
      std::string out = std::string("returned ") + (s ? s : "?");
      JS_FreeCString(ctx, s);
      JS_FreeValue(ctx, value);
      return out;
    }
    JSValue error = JS_GetException(ctx);
    std::string out = (JS_IsUncatchableError(ctx, error) ? "uncatchable " : "") + message(ctx, error);
    JS_FreeValue(ctx, error);
    return out;
  }
};

// An interruption inside a promise's executor (the engine's own one, which an async function
// call runs, included) once left the promise without resolving functions, and the caller failed
// with a catchable "not a function" instead.
TEST(EngineInterrupt, AnInterruptedPromiseExecutorPassesTheInterruptionOn) {
  Engine engine;
  EXPECT_EQ(engine.run("let r = 'ran on'; try { new Promise(stop); } catch (e) { r = 'caught'; } r"),
            "uncatchable interrupted");
}

// A then method or a then getter interrupted while a promise is resolved with its object.
TEST(EngineInterrupt, AnInterruptedThenPassesTheInterruptionOn) {
  Engine engine;
  EXPECT_EQ(engine.run("globalThis.settled = 'pending';\n"
                       "Promise.resolve({ then: stop }).then(() => { settled = 'fulfilled'; },\n"
                       "                                     () => { settled = 'rejected'; });\n"
                       "settled"),
            "uncatchable interrupted");
  EXPECT_EQ(engine.run("settled"), "returned pending");
  EXPECT_EQ(engine.run("let r = 'ran on';\n"
                       "try { Promise.resolve({ get then() { stop(); } }); } catch (e) { r = 'caught'; }\n"
                       "r"),
            "uncatchable interrupted");
}

// normalize works in memory of the runtime's own, which throws nothing when it runs out: the
// failure once came back with no exception at all, and the caller read whatever was left.
TEST(EngineInterrupt, NormalizeOutOfMemoryThrowsTheOutOfMemoryError) {
  Engine engine;
  JS_SetMemoryLimit(engine.rt, std::size_t{16} << 20);
  EXPECT_EQ(engine.run("let r = 'ran on'; try { '\\u0300'.repeat(2 ** 21).normalize('NFD'); }\n"
                       "catch (e) { r = e.message; } r"),
            "returned out of memory");
}

// The interruption at each poll in turn, from the first on: the engine asks at every poll once it
// has asked once.
struct Countdown {
  int polls_left;
};
int interrupt_at_count(JSRuntime* rt, void* opaque) {
  JS_RequestInterrupt(rt);
  return --static_cast<Countdown*>(opaque)->polls_left <= 0;
}

// Wherever the interruption lands while a compiled script starts and fails, it is what the script
// throws: once, one landing while the script's closure was made failed it with "not a function",
// and one landing while the error of the failed operation was made left null (or an error
// without its message) thrown in its place, which the script caught.
TEST(EngineInterrupt, AnInterruptionWhileAnErrorIsMadeIsThrownInsteadOfIt) {
  const std::string script = "let r; try { null.x; } catch (e) { r = 'caught ' + e; } r";
  bool finished = false;
  for (int polls = 1; polls < 1000 && !finished; ++polls) {
    SCOPED_TRACE(polls);
    Engine engine;
    Countdown countdown{polls};
    const std::string outcome = engine.run(script, [&] {
      JS_SetInterruptHandler(engine.rt, interrupt_at_count, &countdown);
      JS_RequestInterrupt(engine.rt);
    });
    finished = countdown.polls_left > 0;
    if (finished) {
      EXPECT_EQ(outcome, "returned caught TypeError: cannot read property 'x' of null");
    } else {
      EXPECT_EQ(outcome, "uncatchable interrupted");
    }
  }
  EXPECT_TRUE(finished);
}

// The compiler stops at its own polls only: one landing at any allocation of a class's
// compile left it emitting jumps to labels it never made, and the host crashed.
TEST(EngineInterrupt, ACompileInterruptedAnywhereFailsWithTheInterruption) {
  const std::string source =
      "class A extends Object { #x = 1; static s = /a(b|c)+\\d{2,}/giu;\n"
      "  get y() { return `${this.#x}`; } *g() { yield* [1, 2]; }\n"
      "  async f() { for await (const v of []) {} } }\n"
      "label: for (let i = 0; i < 3; i++) {\n"
      "  switch (i) { case 1: continue label; default: try { throw i; } catch { } finally { } } }\n"
      "const {a, ...rest} = {a: 1, b: 2};\n";
  bool finished = false;
  for (int polls = 1; polls < 5000 && !finished; ++polls) {
    SCOPED_TRACE(polls);
    Engine engine;
    Countdown countdown{polls};
    JS_SetInterruptHandler(engine.rt, interrupt_at_count, &countdown);
    JS_RequestInterrupt(engine.rt);
    JSValue compiled = JS_Eval(engine.ctx, source.c_str(), source.size(), "<test>",
                               JS_EVAL_TYPE_GLOBAL | JS_EVAL_FLAG_COMPILE_ONLY);
    JS_SetInterruptHandler(engine.rt, nullptr, nullptr);
    finished = countdown.polls_left > 0;
    if (JS_IsException(compiled)) {
      JSValue error = JS_GetException(engine.ctx);
      EXPECT_TRUE(JS_IsUncatchableError(engine.ctx, error));
      EXPECT_EQ(message(engine.ctx, error), "interrupted");
      JS_FreeValue(engine.ctx, error);
    } else {
      JS_FreeValue(engine.ctx, compiled);
    }
  }
  EXPECT_TRUE(finished);
}

}  // namespace
