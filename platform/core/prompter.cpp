/*
 * Asks the installed handler first and otherwise traces the prompt and returns its default answer.
 */
#include "platform/core/prompter.h"

namespace plat {
namespace {
PromptHandler g_handler;
PromptTracer g_tracer;
}  // namespace

int MessageBox(const Prompt& prompt) {
    if (g_handler) {
        int answer = g_handler(prompt);
        // A negative answer falls through to the trace; 0 counts as an answer.
        if (answer >= 0) return answer;
    }
    if (g_tracer) g_tracer(QStringLiteral("MessageBox: ") + prompt.title + QStringLiteral(": ") + prompt.text);
    return prompt.defaultAnswer;
}

void SetPromptHandler(PromptHandler handler) { g_handler = std::move(handler); }
void SetPromptTracer(PromptTracer tracer) { g_tracer = std::move(tracer); }

}  // namespace plat
