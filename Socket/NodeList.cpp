/*
 * Keeps a list's head, its count and each node's owner pointer in step while nodes are pushed,
 * inserted and taken out. PopNode and a node's destructor both end in RemoveNode, which settles
 * head and count before Unlink joins the neighbours.
 */
#include <Socket/NodeList.h>

#include <cassert>

namespace Velmora::Socket
{

CNodeList::Node::~Node()
{
   RemoveFromList();
   m_next = nullptr;
   m_prev = nullptr;
   m_list = nullptr;
}

void CNodeList::Node::SetNext(Node* next)
{
   m_next = next;
   if (next != nullptr)
   {
      next->m_prev = this;
   }
}

void CNodeList::Node::RemoveFromList()
{
   if (m_list != nullptr)
   {
      m_list->RemoveNode(this);
   }
}

void CNodeList::Node::Unlink()
{
   if (m_prev != nullptr)
   {
      m_prev->m_next = m_next;
   }
   if (m_next != nullptr)
   {
      m_next->m_prev = m_prev;
   }
   m_next = nullptr;
   m_prev = nullptr;
   m_list = nullptr;
}

void CNodeList::PushNode(Node* node)
{
   assert(!node->InList());
   node->SetList(this);
   node->SetNext(m_head);
   m_head = node;
   ++m_count;
}

CNodeList::Node* CNodeList::PopNode()
{
   if (Empty())
   {
      return nullptr;
   }
   Node* node = m_head;
   RemoveNode(node);
   return node;
}

void CNodeList::RemoveNode(Node* node)
{
   assert(node->InList(*this));
   if (node == m_head)
   {
      // Must run before Unlink nulls the next link, or the rest of the list would be lost.
      m_head = node->Next();
   }
   node->Unlink();
   --m_count;
}

void CNodeList::InsertAfter(Node* position, Node* node)
{
   if (position == nullptr)
   {
      PushNode(node);
      return;
   }
   assert(!node->InList() && position->InList(*this));
   node->SetList(this);
   // Reads position's successor before the next line overwrites it: A-B becomes A-X-B.
   node->SetNext(position->Next());
   position->SetNext(node);
   ++m_count;
}

} // namespace Velmora::Socket
