// The embedded engine's own bookkeeping after an interruption: the watchdog may ask for another
// interruption at any moment after the deadline, also while the engine is passing the first one
// on, and that must not leave a module's evaluation unsettled.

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

}  // namespace
