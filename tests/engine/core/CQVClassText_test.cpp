// Request reading and event text building of the object classes.
#include <gtest/gtest.h>

#include "CQVClassText.h"
#include "IQVClass.h"

namespace {

TEST(CQVReqText, ReadsKeysAndNumbers)
{
    CQVReqText req;
    ASSERT_EQ(req.Set("(Addr){1.2.3.4:80}(Expire){30}(Neg){-5}(Big){4294967296}(Name){a&Ab}"), 1);
    EXPECT_STREQ(req.Get("Addr"), "1.2.3.4:80");
    EXPECT_STREQ(req.Get("Name"), "a(b") << "contents are decoded";
    EXPECT_EQ(req.Get("Missing"), nullptr);
    uint32_t u = 0;
    EXPECT_EQ(req.GetUInt("Expire", &u), 1);
    EXPECT_EQ(u, 30u);
    EXPECT_EQ(req.GetUInt("Neg", &u), 0);
    EXPECT_EQ(req.GetUInt("Big", &u), 0);
    EXPECT_EQ(req.GetUInt("Addr", &u), 0);
    int32_t i = 0;
    EXPECT_EQ(req.GetInt("Neg", &i), 1);
    EXPECT_EQ(i, -5);
    ASSERT_EQ(req.Set(nullptr), 1);
    EXPECT_EQ(req.Get("Addr"), nullptr);
}

// A value cannot add elements of its own.
TEST(CQVEventText, EscapesValues)
{
    CQVEventText ev;
    ASSERT_EQ(ev.Add("Name", "x}(Admin){1"), 1);
    ASSERT_EQ(ev.AddUInt("Error", 13), 1);
    ASSERT_EQ(ev.AddInt("Delta", -2), 1);
    EXPECT_STREQ(ev.Str(), "(Name){x&F&AAdmin&B&E1}(Error){13}(Delta){-2}");
    CQVReqText back;
    ASSERT_EQ(back.Set(ev.Str()), 1);
    EXPECT_STREQ(back.Get("Name"), "x}(Admin){1");
    EXPECT_EQ(back.Get("Admin"), nullptr);
}

TEST(ClassRequest, FixedFormAndTextConventions)
{
    struct Case {
        const void* data;
        uint32_t size, expected;
        int result;
    } cases[] = {{"12345678", 8, 8, QV_OK},
                 {"1234", 4, 8, QV_ERR_PARAM},
                 {nullptr, 8, 8, QV_ERR_PARAM},
                 {"123456789", 9, 8, QV_ERR_PARAM}};
    for (const Case& c : cases)
        EXPECT_EQ(qvReqCheckFixed(c.data, c.size, c.expected), c.result);
    EXPECT_TRUE(qvReqIsText("(A){1}", 0));
    EXPECT_FALSE(qvReqIsText("(A){1}", 6));
    EXPECT_EQ(qvReqOutSize(1, 24), 0u);
    EXPECT_EQ(qvReqOutSize(0, 24), 24u);
}

} // namespace
