// velmor-ipc: run a child program and call it, and be called by it, over a
// private Unix-domain socket. This header brings in the whole public API.
#pragma once

#include "velmor/ipc/base64.hpp"
#include "velmor/ipc/child.hpp"
#include "velmor/ipc/client.hpp"
#include "velmor/ipc/common.hpp"
#include "velmor/ipc/context.hpp"
#include "velmor/ipc/endpoint.hpp"
#include "velmor/ipc/error.hpp"
#include "velmor/ipc/export.hpp"
#include "velmor/ipc/json.hpp"
#include "velmor/ipc/parent.hpp"
#include "velmor/ipc/runtime_endpoint.hpp"
#include "velmor/ipc/serialize.hpp"
#include "velmor/ipc/value.hpp"
