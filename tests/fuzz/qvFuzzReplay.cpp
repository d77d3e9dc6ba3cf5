// Replays the findings of a fuzz target in the ordinary test build (g++,
// AddressSanitizer and UndefinedBehaviorSanitizer): every input kept in
// tests/fuzz/regress/<target>/ goes through the target's own entry, as it
// did when the fault was found. Linked with one fuzz_<target>.cpp; the
// folder comes in QV_FUZZ_REGRESS.
#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

std::vector<std::string> Inputs()
{
    std::vector<std::string> names;
    if (DIR* d = opendir(QV_FUZZ_REGRESS)) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.')
                names.emplace_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

TEST(FuzzReplay, EveryKeptFindingRunsClean)
{
    const std::vector<std::string> names = Inputs();
    ASSERT_FALSE(names.empty()) << "no inputs in " << QV_FUZZ_REGRESS;
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        std::ifstream in(std::string(QV_FUZZ_REGRESS) + "/" + name, std::ios::binary);
        const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                         std::istreambuf_iterator<char>());
        EXPECT_EQ(LLVMFuzzerTestOneInput(bytes.data(), bytes.size()), 0);
    }
}

} // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    if (LLVMFuzzerInitialize != nullptr)
        LLVMFuzzerInitialize(&argc, &argv);
    return RUN_ALL_TESTS();
}
