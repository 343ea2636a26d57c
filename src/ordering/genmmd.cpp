// Multiple minimum degree ordering (Liu's GENMMD): all nodes of the current
// minimum degree are eliminated in one round before the degrees are
// updated, once per new element; indistinguishable nodes are merged into
// supernodes, nodes reachable only through the new element are absorbed
// (mass elimination), and the quotient graph lives in place in the
// adjacency arrays: a zero ends a node's list early, an entry -e continues
// it in the storage of node e.
//
// Degrees are exact where it matters: a node is eliminated only when its
// exact external degree is the minimum. After an update a node with more
// than one other neighbour waits in the list of a lower bound of its degree
// (its last degree less the weight eliminated next to it since, or the size
// of the new element), and its degree is computed when it comes up, up to
// where the count passes the minimum (a better bound then). A node touched
// by many eliminations before it comes up (a herd or a sire next to many
// elements) is so walked over once instead of at every round.
//
// During the run invp holds the forward links of the degree lists (dforw)
// and perm the backward links (dbakw). dforw(v) < 0 marks an eliminated
// node (-number) or one merged into its representative (-representative);
// dbakw(v) > 0 is the previous node of its list, -d the head of the list of
// degree d, 0 a node waiting for its degree, -maxint a node in no list
// (merged or outmatched).
#include <algorithm>
#include <cstdint>
#include <vector>

#include "common/fformat.h"
#include "common/units.h"
#include "ordering/ordering.h"
#include "ordering/work.h"

namespace tvn {

namespace {

class mmd {
 public:
  mmd(int32_t n, Vec<int32_t>& xadj, Vec<int32_t>& adjncy, Vec<int32_t>& invp,
      Vec<int32_t>& perm, int32_t maxint)
      : n_(n), xa_(xadj.data()), ad_(adjncy.data()), df_(invp.data()), db_(perm.data()),
        maxint_(maxint) {
    ordering_detail::alloc_named(dhead_, int64_t{n} + 3, "alloc genmmd");
    ordering_detail::alloc_named(qsize_, int64_t{n} + 3, "alloc genmmd", 1);
    ordering_detail::alloc_named(llist_, int64_t{n} + 3, "alloc genmmd");
    ordering_detail::alloc_named(marker_, int64_t{n} + 3, "alloc genmmd");
    ordering_detail::alloc_named(degree_, int64_t{n} + 3, "alloc genmmd");
    ordering_detail::alloc_named(lazy_, int64_t{n} + 3, "alloc genmmd");
  }

  void run(int32_t delta, int64_t& nofsub);

 private:
  // 1-based views of the arrays of the caller
  int32_t xadj(int32_t v) const { return xa_[v - 1]; }
  int32_t& adj(int32_t i) { return ad_[i - 1]; }
  int32_t& dforw(int32_t v) { return df_[v - 1]; }
  int32_t& dbakw(int32_t v) { return db_[v - 1]; }

  // Calls fn for every node of the list of v, following the links into the
  // storage of absorbed elements, up to a zero or the end of the storage.
  template <class F>
  void walk(int32_t v, F&& fn) {
    for (int32_t link = v; link != 0;) {
      const int32_t is = xadj(link), ie = xadj(link + 1) - 1;
      link = 0;
      for (int32_t i = is; i <= ie; ++i) {
        const int32_t node = adj(i);
        if (node < 0) {
          link = -node;
          break;
        }
        if (node == 0) return;
        fn(node);
      }
    }
  }

  void init();
  int32_t reach_weight(int32_t v, int32_t tag, int32_t cap);
  int32_t exact_degree(int32_t v, int32_t cap);
  void eliminate(int32_t mdnode);
  void update(int32_t ehead, int32_t delta, int32_t& mdeg);
  void number();
  void reset_tags() {
    tag_ = 1;
    for (int32_t i = 1; i <= n_; ++i)
      if (marker_[i] < maxint_) marker_[i] = 0;
  }
  void push(int32_t v, int32_t d) {
    const int32_t f = dhead_[d];
    dforw(v) = f;
    dbakw(v) = -d;
    if (f > 0) dbakw(f) = v;
    dhead_[d] = v;
  }

  int32_t n_;
  int32_t* xa_;
  int32_t* ad_;
  int32_t* df_;
  int32_t* db_;
  int32_t maxint_;
  int32_t tag_ = 0;
  std::vector<int32_t> dhead_, qsize_, llist_, marker_;
  std::vector<int32_t> degree_;  // degree of a listed node, or its lower bound when lazy
  std::vector<char> lazy_;       // listed by a lower bound of its degree
};

void mmd::init() {
  for (int32_t v = 1; v <= n_; ++v) {
    degree_[v] = xadj(v + 1) - xadj(v) + 1;
    push(v, degree_[v]);
  }
}

// Weight of the nodes not marked with tag that v reaches, directly or
// through its elements; they are marked. The list is taken from its end,
// where the newest (largest) elements are, and the count stops as soon as
// it exceeds cap.
int32_t mmd::reach_weight(int32_t v, int32_t tag, int32_t cap) {
  int32_t w = 0;
  const int32_t is = xadj(v);
  int32_t ie = xadj(v + 1) - 1;
  for (int32_t i = is; i <= ie; ++i)
    if (adj(i) == 0) {
      ie = i - 1;
      break;
    }
  for (int32_t i = ie; i >= is && w <= cap; --i) {
    const int32_t nabor = adj(i);
    if (marker_[nabor] >= tag) continue;
    marker_[nabor] = tag;
    if (dforw(nabor) >= 0) {
      w += qsize_[nabor];
      continue;
    }
    walk(nabor, [&](int32_t node) {
      if (marker_[node] >= tag) return;
      marker_[node] = tag;
      w += qsize_[node];
    });
  }
  return w;
}

// External degree of v plus one, or a lower bound of it above cap.
int32_t mmd::exact_degree(int32_t v, int32_t cap) {
  if (++tag_ >= maxint_) reset_tags();
  marker_[v] = tag_;
  return 1 + reach_weight(v, tag_, cap - 1);
}

void mmd::run(int32_t delta, int64_t& nofsub) {
  nofsub = 0;
  init();
  int32_t num = 1;
  // isolated nodes first, in the order of the list of degree 1
  for (int32_t v = dhead_[1]; v > 0;) {
    const int32_t next = dforw(v);
    marker_[v] = maxint_;
    dforw(v) = -num;
    ++num;
    v = next;
  }
  if (num <= n_) {
    tag_ = 1;
    dhead_[1] = 0;
    int32_t mdeg = 2;
    int64_t count = 0;
    for (;;) {
      while (dhead_[mdeg] <= 0) ++mdeg;
      const int32_t mdlmt = std::min(mdeg + std::max(delta, 0), n_ + 1);
      int32_t ehead = 0;
      bool last = false;
      for (;;) {
        int32_t mdnode = dhead_[mdeg];
        while (mdnode <= 0 && mdeg < mdlmt) mdnode = dhead_[++mdeg];
        if (mdnode <= 0) break;
        const int32_t next = dforw(mdnode);
        dhead_[mdeg] = next;
        if (next > 0) dbakw(next) = -mdeg;
        if (lazy_[mdnode]) {
          // listed by a bound: its degree now, or a better bound as soon as
          // that is above the minimum, and back in its list
          const int32_t d = exact_degree(mdnode, mdeg);
          lazy_[mdnode] = d > mdeg;
          degree_[mdnode] = d;
          push(mdnode, d);
          continue;
        }
        dforw(mdnode) = -num;
        nofsub += mdeg + qsize_[mdnode] - 2;
        if (num + qsize_[mdnode] > n_) {
          last = true;
          break;
        }
        if (++tag_ >= maxint_) reset_tags();
        if (++count % 5000 == 0)
          screen() << fformat("(1x,a,3i10)", {"genmmd", count, mdnode, mdeg}) << '\n';
        eliminate(mdnode);
        num += qsize_[mdnode];
        llist_[mdnode] = ehead;
        ehead = mdnode;
        if (delta < 0) break;
      }
      if (last || num > n_) break;
      update(ehead, delta, mdeg);
    }
  }
  number();
}

// Eliminates mdnode: its reachable set (uneliminated neighbours, direct or
// through the elements it touches) becomes the list of the new element,
// written over the storage of mdnode and of the absorbed elements.
void mmd::eliminate(int32_t mdnode) {
  const int32_t tag = tag_;
  marker_[mdnode] = tag;
  const int32_t istrt = xadj(mdnode), istop = xadj(mdnode + 1) - 1;
  int32_t elmnt = 0, rloc = istrt, rlmt = istop;
  for (int32_t i = istrt; i <= istop; ++i) {
    const int32_t nabor = adj(i);
    if (nabor == 0) break;
    if (marker_[nabor] >= tag) continue;
    marker_[nabor] = tag;
    if (dforw(nabor) < 0) {
      llist_[nabor] = elmnt;
      elmnt = nabor;
    } else {
      adj(rloc++) = nabor;
    }
  }
  // nodes of the neighbouring elements
  for (; elmnt > 0; elmnt = llist_[elmnt]) {
    adj(rlmt) = -elmnt;
    walk(elmnt, [&](int32_t node) {
      if (marker_[node] >= tag || dforw(node) < 0) return;
      marker_[node] = tag;
      while (rloc >= rlmt) {  // go on in the storage of an absorbed element
        const int32_t into = -adj(rlmt);
        rloc = xadj(into);
        rlmt = xadj(into + 1) - 1;
      }
      adj(rloc++) = node;
    });
  }
  if (rloc <= rlmt) adj(rloc) = 0;
  // each node of the reachable set
  walk(mdnode, [&](int32_t rnode) {
    const int32_t pv = dbakw(rnode);
    if (pv != 0 && pv != -maxint_) {  // out of its degree list
      const int32_t nx = dforw(rnode);
      if (nx > 0) dbakw(nx) = pv;
      if (pv > 0) dforw(pv) = nx;
      else dhead_[-pv] = nx;
    }
    // keep the neighbours outside the new element
    // (the entries before the first one left out stay where they are)
    const int32_t jstrt = xadj(rnode), jstop = xadj(rnode + 1) - 1;
    int32_t j = jstrt;
    while (j <= jstop && adj(j) != 0 && marker_[adj(j)] < tag) ++j;
    int32_t xq = j;
    for (; j <= jstop; ++j) {
      const int32_t nabor = adj(j);
      if (nabor == 0) break;
      if (marker_[nabor] >= tag) continue;
      adj(xq++) = nabor;
    }
    const int32_t nq = xq - jstrt;
    if (nq <= 0) {  // reachable only through the new element: absorbed into mdnode
      qsize_[mdnode] += qsize_[rnode];
      qsize_[rnode] = 0;
      marker_[rnode] = maxint_;
      dforw(rnode) = -mdnode;
      dbakw(rnode) = -maxint_;
    } else {
      dforw(rnode) = nq + 1;
      dbakw(rnode) = 0;
      adj(xq++) = mdnode;
      if (xq <= jstop) adj(xq) = 0;
    }
  });
  // each node left next to the new element lost its weight, at most
  const int32_t gone = qsize_[mdnode];
  walk(mdnode, [&](int32_t rnode) {
    if (qsize_[rnode] > 0) degree_[rnode] -= gone;
  });
}

// Degrees of the nodes of the elements formed in this round. Nodes whose
// list holds one entry besides the element (Q2) are done first: a node of
// the other element marked already and alike is indistinguishable and
// merged, otherwise outmatched and left out of the lists until it is
// reached again. The other nodes go to the list of a lower bound.
void mmd::update(int32_t ehead, int32_t delta, int32_t& mdeg) {
  const int32_t mdeg0 = mdeg + delta;
  for (int32_t elmnt = ehead; elmnt > 0; elmnt = llist_[elmnt]) {
    int32_t mtag = tag_ + mdeg0;
    if (mtag >= maxint_) {
      reset_tags();
      mtag = tag_ + mdeg0;
    }
    int32_t q2head = 0, qxhead = 0, deg0 = 0;
    marker_[elmnt] = mtag;  // its nodes are counted in deg0: not walked again per node
    walk(elmnt, [&](int32_t enode) {
      if (qsize_[enode] == 0) return;
      deg0 += qsize_[enode];
      marker_[enode] = mtag;
      if (dbakw(enode) != 0) return;
      if (dforw(enode) == 2) {
        llist_[enode] = q2head;
        q2head = enode;
      } else {
        llist_[enode] = qxhead;
        qxhead = enode;
      }
    });
    // nodes with one other neighbour: the degree now, indistinguishable
    // nodes merged
    for (int32_t enode = q2head; enode > 0; enode = llist_[enode]) {
      if (dbakw(enode) != 0) continue;
      const int32_t tag = ++tag_;
      int32_t deg = deg0;
      const int32_t is = xadj(enode);
      int32_t nabor = adj(is);
      if (nabor == elmnt) nabor = adj(is + 1);
      if (dforw(nabor) >= 0) {
        deg += qsize_[nabor];
      } else {
        // the nodes of the other element
        walk(nabor, [&](int32_t node) {
          if (node == enode || qsize_[node] == 0) return;
          if (marker_[node] < tag) {
            marker_[node] = tag;
            deg += qsize_[node];
          } else if (dbakw(node) == 0) {
            if (dforw(node) == 2) {  // indistinguishable from enode
              qsize_[enode] += qsize_[node];
              qsize_[node] = 0;
              marker_[node] = maxint_;
              dforw(node) = -enode;
              dbakw(node) = -maxint_;
            } else {  // outmatched by enode
              dbakw(node) = -maxint_;
            }
          }
        });
      }
      deg = deg - qsize_[enode] + 1;
      lazy_[enode] = 0;
      degree_[enode] = deg;
      push(enode, deg);
      mdeg = std::min(mdeg, deg);
    }
    // the others: listed by a bound, the degree computed when they come up
    for (int32_t enode = qxhead; enode > 0; enode = llist_[enode]) {
      if (dbakw(enode) != 0) continue;
      const int32_t bound = std::max(degree_[enode], deg0 - qsize_[enode] + 1);
      lazy_[enode] = 1;
      degree_[enode] = bound;
      push(enode, bound);
      mdeg = std::min(mdeg, bound);
    }
    tag_ = mtag;
  }
}

// Final numbering: representatives keep their numbers, merged nodes follow
// their representative in increasing node number.
void mmd::number() {
  for (int32_t v = 1; v <= n_; ++v) dbakw(v) = qsize_[v] <= 0 ? dforw(v) : -dforw(v);
  for (int32_t v = 1; v <= n_; ++v) {
    if (dbakw(v) > 0) continue;
    int32_t root = v;
    while (dbakw(root) <= 0) root = -dbakw(root);
    const int32_t num = dbakw(root) + 1;
    dforw(v) = -num;
    dbakw(root) = num;
    for (int32_t fa = v;;) {
      const int32_t nextf = -dbakw(fa);
      if (nextf <= 0) break;
      dbakw(fa) = -root;
      fa = nextf;
    }
  }
  for (int32_t v = 1; v <= n_; ++v) {
    const int32_t num = -dforw(v);
    dforw(v) = num;
    dbakw(num) = v;
  }
}

}  // namespace

void ggenmmd(int32_t neqns, Vec<int32_t>& xadj, Vec<int32_t>& adjncy, Vec<int32_t>& invp,
             Vec<int32_t>& perm, int32_t delta, int32_t maxint, int64_t& nofsub) {
  if (neqns <= 0) return;
  mmd m(neqns, xadj, adjncy, invp, perm, maxint);
  m.run(delta, nofsub);
}

}  // namespace tvn
