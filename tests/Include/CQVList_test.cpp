/*
 * Tests the intrusive doubly linked list: element order, refused additions and removals, and the
 * links of removed elements. The tests put the fixture's items on its two lists and compare the
 * walked names with an expected string. The walk also checks the owner, the back links, the tail
 * and the count, so comparing names checks the structure too.
 */
#include "CQVList.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Item {
    // Must stay the first member: Owner casts the link's address straight to Item.
    QVListLink link;
    char name;
};

Item* Owner(QVListLink* link)
{
    return reinterpret_cast<Item*>(link);
}

// Walks the list both ways and checks every link against the invariants;
// returns the names in order.
std::string Walk(CQVList& list)
{
    std::string forward;
    QVListLink* prev = nullptr;
    for (QVListLink* l = list.head; l; l = l->next) {
        EXPECT_EQ(l->list, &list);
        EXPECT_EQ(l->prev, prev);
        forward += Owner(l)->name;
        prev = l;
    }
    // After the loop prev is the last link visited, or null for an empty list, which must then
    // have a null tail.
    EXPECT_EQ(list.tail, prev);
    std::string backward;
    for (QVListLink* l = list.tail; l; l = l->prev)
        backward.insert(backward.begin(), Owner(l)->name);
    EXPECT_EQ(forward, backward);
    EXPECT_EQ(qvListCount(&list), forward.size());
    return forward;
}

struct ListTest : ::testing::Test {
    // Google Test builds a new fixture for each test, so no links carry over from one test to the
    // next.
    Item a{{}, 'a'}, b{{}, 'b'}, c{{}, 'c'}, d{{}, 'd'};
    CQVList one, two;
};

TEST_F(ListTest, AppendAndPushFrontKeepOrder)
{
    qvListAppend(&one, &a.link);
    qvListAppend(&one, &b.link);
    qvListPushFront(&one, &c.link);
    qvListAppend(&one, &d.link);
    EXPECT_EQ(Walk(one), "cabd");
}

TEST_F(ListTest, AddingAnElementAlreadyOnAListChangesNeither)
{
    qvListAppend(&one, &a.link);
    qvListAppend(&one, &b.link);
    qvListAppend(&two, &c.link);
    qvListAppend(&one, &b.link); // same list again
    // Were b moved instead of left alone, the walk would give "ba".
    qvListPushFront(&one, &b.link);
    qvListAppend(&two, &a.link); // other list
    qvListPushFront(&two, &b.link);
    EXPECT_EQ(Walk(one), "ab");
    EXPECT_EQ(Walk(two), "c");
}

TEST_F(ListTest, RemoveFromTheWrongListIsANoOp)
{
    qvListAppend(&one, &a.link);
    qvListAppend(&two, &b.link);
    // The element comes back even though nothing was removed, so the result does not tell whether
    // it was on the list.
    EXPECT_EQ(qvListRemove(&two, &a.link), &a.link);
    EXPECT_EQ(qvListRemove(&one, &c.link), &c.link); // on no list
    EXPECT_EQ(Walk(one), "a");
    EXPECT_EQ(Walk(two), "b");
}

TEST_F(ListTest, RemoveHeadMiddleTailClearsLinks)
{
    for (Item* i : {&a, &b, &c, &d})
        qvListAppend(&one, &i->link);
    // Taking the middle, then the head, then the tail covers each way of relinking and leaves c as
    // both head and tail.
    qvListRemove(&one, &b.link);
    EXPECT_EQ(Walk(one), "acd");
    qvListRemove(&one, &a.link);
    EXPECT_EQ(Walk(one), "cd");
    qvListRemove(&one, &d.link);
    EXPECT_EQ(Walk(one), "c");
    for (Item* i : {&a, &b, &d}) {
        EXPECT_EQ(i->link.prev, nullptr);
        EXPECT_EQ(i->link.next, nullptr);
        EXPECT_EQ(i->link.list, nullptr);
    }
    // A removed element may join another list.
    qvListAppend(&two, &b.link);
    EXPECT_EQ(Walk(two), "b");
}

TEST_F(ListTest, PopFront)
{
    EXPECT_EQ(qvListPopFront(&one), nullptr);
    qvListAppend(&one, &a.link);
    qvListAppend(&one, &b.link);
    EXPECT_EQ(qvListPopFront(&one), &a.link);
    EXPECT_EQ(a.link.list, nullptr);
    EXPECT_EQ(Walk(one), "b");
    EXPECT_EQ(qvListPopFront(&one), &b.link); // the only element
    // Taking the only element must reset both ends, or the tail would still point at b.
    EXPECT_EQ(one.head, nullptr);
    EXPECT_EQ(one.tail, nullptr);
    EXPECT_EQ(qvListPopFront(&one), nullptr);
}

} // namespace
