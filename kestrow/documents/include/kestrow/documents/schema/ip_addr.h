// An IPv6 address: the engine-wide type of kestrow_common, under the schema's name.
#pragma once

#include "kestrow_common/ip_addr.h"

namespace kestrow::documents::schema {

using kestrow_common::Ipv6Addr;

}  // namespace kestrow::documents::schema
