// MemoryArena: the paged bump allocator of a segment writer.
//
// Memory is handed out from 1 MiB zero-filled pages and addressed by 32-bit `Addr` values (page
// number in the top 12 bits, offset in the low 20). Nothing is freed piece by piece: the whole
// arena goes at once. An allocation never straddles two pages, so every allocated range can be read
// as one contiguous span. Addresses stay valid for the arena's whole life. One thread at a time.
//
// A new arena counts its page 0 from the start but takes its memory only at the first allocation:
// a writer keeps arenas for kinds of values a segment may never hold (the fast-field writer one
// per column type), and a page that is never used then costs neither zeroing nor page faults.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <type_traits>
#include <vector>

namespace kestrow_stacker {

inline constexpr uint32_t NUM_BITS_PAGE_ADDR = 20;
inline constexpr uint32_t PAGE_SIZE = 1u << NUM_BITS_PAGE_ADDR;  // 1,048,576 bytes
inline constexpr uint32_t MAX_NUM_PAGES = 4096;

// An arena address: page number × 2^20 + offset in the page. All bits set is the null address.
struct Addr {
  uint32_t value = 0xFFFF'FFFFu;

  static constexpr Addr null_pointer() { return Addr{0xFFFF'FFFFu}; }
  static constexpr Addr new_addr(uint32_t page_id, uint32_t local) {
    return Addr{(page_id << NUM_BITS_PAGE_ADDR) | local};
  }
  constexpr bool is_null() const { return value == 0xFFFF'FFFFu; }
  constexpr uint32_t page_id() const { return value >> NUM_BITS_PAGE_ADDR; }
  constexpr uint32_t page_local_addr() const { return value & (PAGE_SIZE - 1); }
  // The address n bytes further on (within the same allocation).
  constexpr Addr offset(uint32_t n) const { return Addr{value + n}; }
  friend constexpr bool operator==(Addr, Addr) = default;
};

class MemoryArena {
 public:
  // A new arena holds page 0, empty.
  MemoryArena();
  MemoryArena(MemoryArena&&) noexcept = default;
  MemoryArena& operator=(MemoryArena&&) noexcept = default;
  MemoryArena(const MemoryArena&) = delete;
  MemoryArena& operator=(const MemoryArena&) = delete;

  // Reserves n bytes (n <= PAGE_SIZE) and returns their address. A request that does not fit in the
  // last page starts a new one; the rest of the old page is never used. A 4097th page is an
  // assertion failure.
  Addr allocate_space(uint32_t n) {
    Page& page = pages_.back();
    if (page.len + n > PAGE_SIZE) [[unlikely]] {
      return add_page(n);
    }
    const Addr addr = Addr::new_addr(static_cast<uint32_t>(pages_.size() - 1), page.len);
    page.len += n;
    return addr;
  }

  // Number of pages × 1 MiB.
  size_t mem_usage() const { return pages_.size() * size_t{PAGE_SIZE}; }
  size_t num_pages() const { return pages_.size(); }

  // The len bytes at addr; the range must lie inside one allocation.
  std::span<const uint8_t> slice(Addr addr, uint32_t len) const {
    return {pages_[addr.page_id()].data.get() + addr.page_local_addr(), len};
  }
  std::span<uint8_t> slice_mut(Addr addr, uint32_t len) {
    return {pages_[addr.page_id()].data.get() + addr.page_local_addr(), len};
  }
  // The bytes from addr to the end of its page.
  std::span<const uint8_t> slice_from(Addr addr) const {
    return slice(addr, PAGE_SIZE - addr.page_local_addr());
  }
  const uint8_t* ptr(Addr addr) const {
    return pages_[addr.page_id()].data.get() + addr.page_local_addr();
  }
  uint8_t* ptr_mut(Addr addr) { return pages_[addr.page_id()].data.get() + addr.page_local_addr(); }

  // Unaligned reads and writes of trivially copyable values.
  template <typename T>
  T read(Addr addr) const {
    static_assert(std::is_trivially_copyable_v<T>);
    T value;
    std::memcpy(&value, ptr(addr), sizeof(T));
    return value;
  }
  template <typename T>
  void write_at(Addr addr, const T& value) {
    static_assert(std::is_trivially_copyable_v<T>);
    std::memcpy(ptr_mut(addr), &value, sizeof(T));
  }

 private:
  struct PageDeleter {
    void operator()(uint8_t* p) const;
  };
  struct Page {
    std::unique_ptr<uint8_t[], PageDeleter> data;
    uint32_t len = 0;
  };

  // Starts a new zero-filled page holding the n bytes at its offset 0 (or gives page 0 its memory,
  // at the first allocation).
  Addr add_page(uint32_t n);

  // The length of page 0 before it has memory: more than a page, so that the first allocation
  // takes add_page's way.
  static constexpr uint32_t kUnbackedLen = PAGE_SIZE + 1;

  std::vector<Page> pages_;
};

}  // namespace kestrow_stacker
