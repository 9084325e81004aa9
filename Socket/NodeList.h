#pragma once

// An intrusive doubly-linked list. The linked objects carry their own links
// by deriving from CNodeList::Node, so moving an object between lists never
// allocates. The list neither locks nor owns its nodes: the owner holds its
// own lock around every call (iteration included) and frees the objects.

#include <cstdint>

namespace Velmora::Socket
{

class CNodeList
{
public:
   class Node
   {
   public:
      Node() = default;

      // Leaves whatever list the node is in, under that list owner's lock.
      ~Node();

      Node(const Node&) = delete;
      Node& operator=(const Node&) = delete;

      Node* Next() const { return m_next; }

      // Links `next` after this node (fixing its back link when not null).
      void SetNext(Node* next);

      void SetList(CNodeList* list) { m_list = list; }

      // Takes the node out of its list, if any; all its links are null after.
      void RemoveFromList();

      bool InList() const { return m_list != nullptr; }
      bool InList(const CNodeList& list) const { return m_list == &list; }

      // Joins the neighbours and clears this node's links; the list's head and
      // count are RemoveNode's business.
      void Unlink();

   private:
      Node* m_next = nullptr;
      Node* m_prev = nullptr;
      CNodeList* m_list = nullptr;
   };

   CNodeList() = default;

   CNodeList(const CNodeList&) = delete;
   CNodeList& operator=(const CNodeList&) = delete;

   // Inserts a node that is in no list at the head.
   void PushNode(Node* node);

   // Removes and returns the head node, or null when the list is empty.
   Node* PopNode();

   Node* Head() const { return m_head; }

   std::uint32_t Count() const { return m_count; }

   bool Empty() const { return m_count == 0; }

   // Removes a node of this list.
   void RemoveNode(Node* node);

   // Inserts a node that is in no list after `position`; a null position
   // inserts at the head.
   void InsertAfter(Node* position, Node* node);

private:
   Node* m_head = nullptr;
   std::uint32_t m_count = 0;
};

// The typed face of CNodeList for one element class, which derives from
// CNodeList::Node. Node pointers come back as element pointers, null as null.
template <class T> class TNodeList : public CNodeList
{
public:
   TNodeList() = default;

   T* PopNode() { return static_cast<T*>(CNodeList::PopNode()); }

   T* Head() const { return static_cast<T*>(CNodeList::Head()); }

   static T* Next(const T* element) { return static_cast<T*>(element->Node::Next()); }
};

} // namespace Velmora::Socket
