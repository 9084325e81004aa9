#include <Socket/NodeList.h>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace
{

using Velmora::Socket::CNodeList;
using Velmora::Socket::TNodeList;

// Like the pooled objects, the node is not the first base, so a wrong
// node-to-element conversion shows up as a wrong id.
struct Padding
{
   long padding[3] = {1, 2, 3};
};

struct Element : Padding, CNodeList::Node
{
   explicit Element(int value) : id(value) {}
   int id;
};

using List = TNodeList<Element>;

// Walks the list both ways and checks that the links agree with Count().
std::vector<int> Ids(const List& list)
{
   std::vector<int> ids;
   for (const Element* e = list.Head(); e != nullptr; e = List::Next(e))
   {
      EXPECT_TRUE(e->InList(list));
      ids.push_back(e->id);
   }
   EXPECT_EQ(ids.size(), list.Count());
   EXPECT_EQ(ids.empty(), list.Empty());
   return ids;
}

class NodeListTest : public ::testing::Test
{
protected:
   // Pushes 3, 2, 1 so the list reads 1, 2, 3 from the head.
   void SetUp() override
   {
      for (int id = 3; id >= 1; --id)
      {
         list.PushNode(&elements[id - 1]);
      }
   }

   // The lists outlive the elements, whose destructors leave them.
   List list;
   List other;
   Element elements[3] = {Element(1), Element(2), Element(3)};
};

TEST(NodeList, EmptyListPopsNullAndStaysEmpty)
{
   List list;
   EXPECT_EQ(list.PopNode(), nullptr);
   EXPECT_EQ(list.Head(), nullptr);
   EXPECT_EQ(list.Count(), 0u);
   EXPECT_TRUE(list.Empty());
}

TEST_F(NodeListTest, PushAddsAtHeadAndPopTakesTheMostRecent)
{
   EXPECT_EQ(Ids(list), (std::vector<int>{1, 2, 3}));
   Element* popped = list.PopNode();
   ASSERT_NE(popped, nullptr);
   EXPECT_EQ(popped->id, 1);
   EXPECT_FALSE(popped->InList());
   EXPECT_EQ(popped->Next(), nullptr);
   EXPECT_EQ(Ids(list), (std::vector<int>{2, 3}));
}

TEST_F(NodeListTest, RemovingTheHeadMakesItsSuccessorHeadWithNoBackLink)
{
   list.RemoveNode(&elements[0]);
   EXPECT_EQ(Ids(list), (std::vector<int>{2, 3}));
   // A stale back link on the new head would make its own removal write
   // into the node that already left.
   list.RemoveNode(&elements[1]);
   EXPECT_EQ(Ids(list), (std::vector<int>{3}));
   EXPECT_EQ(list.Head(), &elements[2]);
   EXPECT_EQ(elements[0].Next(), nullptr);
}

TEST_F(NodeListTest, RemovingMiddleAndTailKeepsLinksConsistent)
{
   list.RemoveNode(&elements[1]);
   EXPECT_EQ(Ids(list), (std::vector<int>{1, 3}));
   list.RemoveNode(&elements[2]);
   EXPECT_EQ(Ids(list), (std::vector<int>{1}));
   EXPECT_EQ(elements[0].Next(), nullptr);
   list.RemoveNode(&elements[0]);
   EXPECT_EQ(Ids(list), (std::vector<int>{}));
   EXPECT_EQ(list.Head(), nullptr);
}

TEST_F(NodeListTest, RemoveFromListWorksOnWhateverListTheNodeIsIn)
{
   Element loose(9);
   loose.RemoveFromList(); // in no list: nothing happens
   EXPECT_FALSE(loose.InList());

   elements[1].RemoveFromList();
   EXPECT_EQ(Ids(list), (std::vector<int>{1, 3}));
   EXPECT_FALSE(elements[1].InList());
}

TEST_F(NodeListTest, RemovedNodesMoveStraightToAnotherList)
{
   other.PushNode(list.PopNode());
   list.RemoveNode(&elements[2]);
   other.PushNode(&elements[2]);
   elements[1].RemoveFromList();
   other.InsertAfter(&elements[2], &elements[1]);
   EXPECT_EQ(Ids(list), (std::vector<int>{}));
   EXPECT_EQ(Ids(other), (std::vector<int>{3, 2, 1}));
   EXPECT_TRUE(elements[0].InList(other));
   EXPECT_FALSE(elements[0].InList(list));
}

TEST_F(NodeListTest, DestroyingANodeTakesItOutOfItsList)
{
   {
      Element temporary(7);
      list.InsertAfter(&elements[0], &temporary);
      EXPECT_EQ(Ids(list), (std::vector<int>{1, 7, 2, 3}));
   }
   EXPECT_EQ(Ids(list), (std::vector<int>{1, 2, 3}));
   {
      Element head(8);
      list.PushNode(&head);
   }
   EXPECT_EQ(Ids(list), (std::vector<int>{1, 2, 3}));
}

TEST_F(NodeListTest, InsertAfterNullIsPushAndInsertAfterTailAppends)
{
   Element front(0);
   Element back(4);
   list.InsertAfter(nullptr, &front);
   list.InsertAfter(&elements[2], &back);
   EXPECT_EQ(Ids(list), (std::vector<int>{0, 1, 2, 3, 4}));
   // The back links set by InsertAfter must let the tail and the inserted
   // head leave cleanly.
   list.RemoveNode(&back);
   list.RemoveNode(&front);
   EXPECT_EQ(Ids(list), (std::vector<int>{1, 2, 3}));
   list.RemoveNode(&elements[0]);
   list.RemoveNode(&elements[1]);
   EXPECT_EQ(Ids(list), (std::vector<int>{3}));
}

TEST(NodeList, WalkThatRemovesTheCurrentNodeFetchesNextFirst)
{
   List list;
   std::vector<std::unique_ptr<Element>> owned;
   for (int id = 0; id < 5; ++id)
   {
      owned.push_back(std::make_unique<Element>(id));
      list.PushNode(owned.back().get());
   }
   for (Element* e = list.Head(); e != nullptr;)
   {
      Element* next = List::Next(e);
      if (e->id % 2 == 0)
      {
         e->RemoveFromList();
      }
      e = next;
   }
   EXPECT_EQ(Ids(list), (std::vector<int>{3, 1}));
}

} // namespace
