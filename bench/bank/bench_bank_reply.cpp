// The bank host's reply writer beside JsonCpp's valueToQuotedString on the
// same 60 KiB of UTF-8 text (Chinese and ASCII mixed, with quotes and line
// breaks) in the same run. Prints JsonCpp's time over the writer's.
#include <json/writer.h>

#include <string>

#include "BankReply.h"
#include "BenchSupport.h"

namespace
{
std::string Text()
{
    const std::string piece =
        "\xe4\xba\xa4\xe6\x98\x93\xe9\x87\x91\xe9\xa2\x9d Amount=100.00 "
        "\"\xe6\x94\xb6\xe6\xac\xbe\xe4\xba\xba\"\n";
    std::string s;
    while (s.size() + piece.size() <= 60 * 1024)
        s += piece;
    return s;
}

void Writer(benchmark::State& st)
{
    std::string text = Text();
    for (auto _ : st)
    {
        std::string out;
        out.reserve(text.size() + text.size() / 8 + 2);
        out.push_back('"');
        kfbmsg::AppendEscaped(text.data(), text.size(), &out);
        out.push_back('"');
        benchmark::DoNotOptimize(out.data());
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * text.size()));
}

void JsonCpp(benchmark::State& st)
{
    std::string text = Text();
    for (auto _ : st)
    {
        std::string out = Json::valueToQuotedString(text.c_str());
        benchmark::DoNotOptimize(out.data());
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * text.size()));
}
}  // namespace

BENCHMARK(Writer);
BENCHMARK(JsonCpp);

int main(int argc, char** argv)
{
    return benchsupport::RunAndPrintRatios(
        argc, argv, {{"reply writer, 60 KiB UTF-8", "Writer", "JsonCpp"}},
        "JsonCpp valueToQuotedString time / reply writer time (at least 0.5 wanted):");
}
