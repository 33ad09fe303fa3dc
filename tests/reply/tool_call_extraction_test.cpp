/*
 * Checks how tool calls are read out of finished model output, across the many markups that models
 * use for them. Each output goes through one parser, which returns the calls with a name and the
 * arguments as JSON text. The tests cover well-formed and cut-off calls, text that only looks like
 * a call, and the repair of broken arguments together with its log lines. Throughout, the
 * arguments handed back must be a JSON object, even when the model wrote something unreadable. The
 * tests that look at the log open it before parsing and close it before reading it.
 */
#include "reply/tool_call_extraction.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/logger.h"
#include "fixtures/temp_dir.h"

namespace tool_call_extraction_test {

using reply::ParsedToolCall;

const std::string kBar = "\xEF\xBD\x9C";  // the full-width vertical bar of the DSML markers
const std::string kQ = "<|\"|>";          // Gemma-4's string token

// Unwraps the parser's result. An error is recorded as a test failure and then turned into an
// empty list, so a loop over cases goes on, and the tests that expect no calls cannot pass by way
// of an error.
std::vector<ParsedToolCall> calls(std::string_view text) {
    auto parsed = reply::parseToolCalls(text);
    EXPECT_TRUE(parsed) << text;
    return parsed ? *parsed : std::vector<ParsedToolCall>{};
}

// The expected list is compared as a whole, so the number of calls, their order and the flag on
// calls inferred from raw JSON all count. The label shows up in the failure message, as the
// outputs are long and alike.
struct Case {
    std::string label;
    std::string output;
    std::vector<ParsedToolCall> calls;
};

// Arguments are compared as text, so spacing matters: an object given as a parameter value keeps
// the model's own spacing, as in {"lang": "en"}, while the members around it are written without
// blanks. A call without arguments gives "{}", not an empty string.
TEST(ToolCallExtraction, EveryMarkupFamily) {
    // Some results are not obvious. A DSML parameter marked string="true" keeps 42 as "42", while
    // string="false" turns 5 into a number. Python's True and None become true and null. A Gemma
    // call that breaks off keeps its finished argument and drops the one cut in the middle. Raw
    // JSON without an arguments member uses the members left beside the name, so John gets
    // {"age":30}. When two markups are mixed, the order follows the markup and not the position:
    // the DSML call comes first although it stands last.
    const std::vector<Case> cases = {
        {"invoke-JSON, name before the marker",
         "Let me check.\nget_weather<|content_invoke_tool_json|>{\"args\":{\"city\":\"Paris\"}}<|end_message|>",
         {{"get_weather", R"({"city":"Paris"})"}}},
        {"invoke-JSON, name member with leaked markup",
         "x<|content_invoke_tool_json|>{\"name\":\"<|tool|>search\",\"args\":{\"q\":\"a\"}}",
         {{"search", R"({"q":"a"})"}}},
        {"invoke-JSON, text body that is not JSON",
         "lookup<|content_invoke_tool_json|> not json <|end_message|>",
         {{"lookup", "{}"}}},
        {"atem, inside reasoning too",
         "<think>I will call it <atem:invoke name=\"get_time\">\n<atem:parameter name=\"tz\">\"UTC\"</atem:parameter>"
         "<atem:parameter name=\"n\">3</atem:parameter><atem:parameter name=\"raw\">a b</atem:parameter>"
         "</atem:invoke></think>Done.",
         {{"get_time", R"({"tz":"UTC","n":3,"raw":"a b"})"}}},
        {"DSML with string marks",
         "<" + kBar + "DSML" + kBar + "function_calls>\n<" + kBar + "DSML" + kBar + "invoke name=\"search\">\n<" + kBar +
             "DSML" + kBar + "parameter name=\"query\" string=\"true\">42</" + kBar + "DSML" + kBar + "parameter>\n<" +
             kBar + "DSML" + kBar + "parameter name=\"limit\" string=\"false\">5</" + kBar + "DSML" + kBar +
             "parameter>\n<" + kBar + "DSML" + kBar + "parameter name=\"filter\">{\"lang\": \"en\"}</" + kBar + "DSML" +
             kBar + "parameter>\n</" + kBar + "DSML" + kBar + "invoke>\n</" + kBar + "DSML" + kBar + "function_calls>",
         {{"search", R"({"query":"42","limit":5,"filter":{"lang": "en"}})"}}},
        {"pythonic call list",
         "<|tool_call_start|>[f(a=1, b='x'), g()]<|tool_call_end|>",
         {{"f", R"({"a":1,"b":"x"})"}, {"g", "{}"}}},
        {"pythonic, nested literals and text around",
         "Sure. <|tool_call_start|>[plan(steps=['a', \"b, c\"], opts={'deep': True}, n=None)]<|tool_call_end|> ok",
         {{"plan", R"({"steps":["a","b, c"],"opts":{"deep":true},"n":null})"}}},
        {"arg-key",
         "<tool_call>get_weather<arg_key>city</arg_key><arg_value>Paris</arg_value></tool_call>",
         {{"get_weather", R"({"city":"Paris"})"}}},
        {"arg-key, key closed by </arg_value>, tags split across lines",
         "I'll look.\n<tool_call>get_weather\n<arg_key>city</arg_value>\n<arg_value>Paris</arg_value>\n"
         "<arg_key>unit</arg_key>\n<arg_value>c</arg_value>\n</tool_call>\nThen answer.",
         {{"get_weather", R"({"city":"Paris","unit":"c"})"}}},
        {"arg-key, labelled tags, two calls in a wrapper",
         "<tool_calls:1>\n<tool_call:1>a<tool_sep:1><arg_key:1>k</arg_key:1><arg_value:1>v</arg_value:1></tool_call:1>"
         "<tool_call:2>b<tool_sep:2></tool_call:2></tool_calls:1>",
         {{"a", R"({"k":"v"})"}, {"b", "{}"}}},
        {"tool_call block with a JSON body",
         "<tool_call>\n{\"name\": \"f\", \"arguments\": {\"x\": 1}}\n</tool_call>",
         {{"f", R"({"x":1})"}}},
        {"several tool_call blocks, text before and after",
         "Checking both.\n<tool_call>\n{\"name\": \"a\", \"arguments\": {}}\n</tool_call>\n<tool_call>\n"
         "{\"name\": \"b\", \"arguments\": {\"k\": [1]}}\n</tool_call>\nWaiting for results.",
         {{"a", "{}"}, {"b", R"({"k":[1]})"}}},
        {"tool tag with attributes",
         "<tool name=\"calc\" arguments='{\"expr\": \"1+1\"}' />",
         {{"calc", R"({"expr": "1+1"})"}}},
        {"tool tag with function body",
         "<tool_call>\n<function=run>\n<parameter=cmd>ls -la</parameter>\n</function>\n</tool_call>",
         {{"run", R"({"cmd":"ls -la"})"}}},
        {"tool_WORD tag",
         "<tool_lookup><city>Oslo</city></tool_lookup>",
         {{"lookup", R"({"city":"Oslo"})"}}},
        {"unterminated tool_call with JSON",
         "<tool_call>{\"name\": \"f\", \"arguments\": {\"a\": 2}}",
         {{"f", R"({"a":2})"}}},
        {"Gemma-4 call",
         "<|tool_call>call:get_weather{city:" + kQ + "Paris" + kQ + ",days:2}<tool_call|>",
         {{"get_weather", R"({"city":"Paris","days":2})"}}},
        {"Gemma-4 call cut off",
         "<|tool_call>call:send{to:" + kQ + "bob" + kQ + ",body:" + kQ + "Hello, wor",
         {{"send", R"({"to":"bob"})"}}},
        {"function block without wrapper",
         "<think>plan</think>\n<function=open><parameter=path>/tmp/x</parameter></function>",
         {{"open", R"({"path":"/tmp/x"})"}}},
        {"raw JSON is inferred",
         "{\"name\": \"John\", \"age\": 30}",
         {{"John", R"({"age":30})", true}}},
        {"raw JSON list in a code fence",
         "```json\n[{\"name\": \"a\", \"arguments\": {\"x\": 1}}, {\"name\": \"b\", \"parameters\": {}}]\n```",
         {{"a", R"({"x":1})", true}, {"b", "{}", true}}},
        {"DSML and arg-key together, DSML first",
         "<tool_call>second<arg_key>k</arg_key><arg_value>v</arg_value></tool_call>\n<" + kBar + "DSML" + kBar +
             "invoke name=\"first\"></" + kBar + "DSML" + kBar + "invoke>",
         {{"first", "{}"}, {"second", R"({"k":"v"})"}}},
    };
    for (const Case& c : cases) EXPECT_EQ(calls(c.output), c.calls) << c.label;
}

// Lookalikes must give an empty list without an error. "<toolbox>" merely shares its first letters
// with a tool tag, and the result and response tags carry a tool's output. A raw object with a
// name and nothing else is not a call, whereas one more member would make it one.
TEST(ToolCallExtraction, TextThatIsNotACall) {
    const std::vector<std::string> none = {
        "Just an answer with no tools.",
        "<tool_result>{\"temp\": 21}</tool_result>",
        "<tool_response><name>x</name></tool_response>",
        "<toolbox>nothing</toolbox>",
        "{\"name\": \"only\"}",
        // The invoke marker with nothing readable stops the raw-JSON reading.
        "<|content_invoke_tool_json|> not json <|end_message|> {\"name\":\"y\",\"arguments\":{}}",
        // Calls written inside reasoning are not read by the families that search after it.
        "<think><tool_call>{\"name\": \"hidden\", \"arguments\": {}}</tool_call></think>The answer is 4.",
    };
    for (const std::string& text : none) EXPECT_TRUE(calls(text).empty()) << text;
}

// The arguments arrive here as a JSON string that should itself hold JSON. If it cannot be
// repaired, the call survives with "{}" and a log line; if it can, nothing is logged.
TEST(ToolCallExtraction, UnrepairableArgumentsBecomeEmptyWithALogLine) {
    fixtures::TempDir dir;
    const auto logPath = dir / "vantor.log";
    ASSERT_TRUE(base::logging::openFile(logPath.string()));
    // The inner text {'a': broken has neither a value nor a closing brace that could be recovered.
    const auto found = calls("{\"name\": \"f\", \"arguments\": \"{'a': broken\"}");
    // With the escapes undone, the inner text is {"q": "say "hi""}. The quotes around hi end the
    // string too early, and the repair has to escape them.
    const auto repaired = calls("<tool_call>{\"name\":\"g\",\"arguments\":\"{\\\"q\\\": \\\"say \\\"hi\\\"\\\"}\"}</tool_call>");
    // The log is closed before the first ASSERT below, because a failing one leaves the test at
    // once and would leave the log open on a file in a folder that is about to be removed.
    base::logging::closeFile();

    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].name, "f");
    EXPECT_EQ(found[0].arguments, "{}");
    ASSERT_EQ(repaired.size(), 1u);
    EXPECT_EQ(repaired[0].arguments, R"({"q":"say \"hi\""})");
    const std::string log = fixtures::readFile(logPath);
    // The three escaped bytes are the UTF-8 form of an arrow. The search includes the leading
    // blanks and the line feed, so a change to the wording or the layout of the message fails
    // here.
    EXPECT_NE(log.find("  [tool-parse] unrepairable args for 'f' \xE2\x86\x92 empty object (never ship invalid JSON)\n"),
              std::string::npos)
        << log;
    // The repaired call must not be reported; its quoted name would show up if it were.
    EXPECT_EQ(log.find("'g'"), std::string::npos);
}

TEST(ToolCallExtraction, GemmaArgumentsRepairedLooselyAreLogged) {
    fixtures::TempDir dir;
    const auto logPath = dir / "vantor.log";
    ASSERT_TRUE(base::logging::openFile(logPath.string()));
    // A raw line feed inside a string keeps the JSON from parsing as written.
    const auto mangled = calls("<|tool_call>call:note{\"text\": \"two\nlines\"}<tool_call|>");
    // The control: the same call with valid JSON, parsed into the same log, must not add a second
    // line.
    const auto clean = calls("<|tool_call>call:note{\"text\": \"one line\"}<tool_call|>");
    base::logging::closeFile();
    ASSERT_EQ(mangled.size(), 1u);
    EXPECT_EQ(mangled[0].name, "note");
    // In this raw literal \n is a backslash and an n, so the line feed from the reply has to come
    // back escaped, as JSON demands.
    EXPECT_EQ(mangled[0].arguments, R"({"text":"two\nlines"})");
    ASSERT_EQ(clean.size(), 1u);
    const std::string line = "  [tool-parse] loose-repair recovered mangled Gemma 4 tool-call JSON\n";
    const std::string log = fixtures::readFile(logPath);
    const auto at = log.find(line);
    ASSERT_NE(at, std::string::npos) << log;
    // Searching again from one byte past the first hit shows that the line occurs exactly once,
    // for the mangled call.
    EXPECT_EQ(log.find(line, at + 1), std::string::npos) << "the clean call was repaired too:\n" << log;
}

// The rule that callers can rely on: whatever the damage, arguments can be parsed as an object
// without a check.
TEST(ToolCallExtraction, EveryArgumentsTextIsAnObject) {
    // Damaged outputs of every family: whatever is returned must parse as an object.
    const std::vector<std::string> damaged = {
        "<tool_call>f<arg_key>k</arg_key><arg_value>unterminated",
        "<|tool_call_start|>[f(a=[1, 2, b='x)]<|tool_call_end|>",
        "<atem:invoke name=\"f\"><atem:parameter name=\"k\">{bad</atem:parameter>",
        "<|tool_call>call:f{a:{b:{c:" + kQ + "x",
        "x<|content_invoke_tool_json|>{\"args\": {\"a\": }",
        "<tool_call>{\"name\": \"f\", \"arguments\": {\"a\": [1, 2}</tool_call>",
        "<tool name='f' arguments={\"a\": 1}>",
    };
    // The number of calls found is left open. An output that yields none passes, since the inner
    // loop then has nothing to check; what is ruled out is a call with unusable arguments.
    for (const std::string& text : damaged)
        for (const ParsedToolCall& call : calls(text))
            EXPECT_TRUE(reply::parseJsonStrict(call.arguments).is_object()) << text << " gave " << call.arguments;
}

}  // namespace tool_call_extraction_test
