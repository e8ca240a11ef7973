#pragma once

// The part of wasmtime's C API (its wasm.h and wasmtime.h) that the engine
// adapter uses, declared by hand: the pinned `wasmtime` wheel ships the
// library but no headers. Signatures and struct layouts follow the wheel's
// own ctypes bindings (wasmtime/_bindings.py) and constants its _ffi.py.
// A wrong declaration here links silently, so layouts are pinned with
// static_asserts below and every function is exercised by the engine tests.
// Only the files of this folder include this header, and none of the
// headers that the rest of the code base includes (wasm_engine.h and the
// headers it includes).

#include <cstddef>
#include <cstdint>

extern "C" {

// ---- Plain vectors and names ----

typedef struct wasm_byte_vec_t {
  std::size_t size;
  std::uint8_t* data;
} wasm_byte_vec_t;
typedef wasm_byte_vec_t wasm_name_t;
typedef wasm_byte_vec_t wasm_message_t;
void wasm_byte_vec_delete(wasm_byte_vec_t*);

// ---- Opaque handles ----

typedef struct wasm_config_t wasm_config_t;
typedef struct wasm_engine_t wasm_engine_t;
typedef struct wasm_valtype_t wasm_valtype_t;
typedef struct wasm_functype_t wasm_functype_t;
typedef struct wasm_memorytype_t wasm_memorytype_t;
typedef struct wasm_externtype_t wasm_externtype_t;
typedef struct wasm_importtype_t wasm_importtype_t;
typedef struct wasm_trap_t wasm_trap_t;
typedef struct wasmtime_error_t wasmtime_error_t;
typedef struct wasmtime_store_t wasmtime_store_t;
typedef struct wasmtime_context_t wasmtime_context_t;
typedef struct wasmtime_module_t wasmtime_module_t;
typedef struct wasmtime_linker_t wasmtime_linker_t;
typedef struct wasmtime_caller_t wasmtime_caller_t;

typedef struct wasm_valtype_vec_t {
  std::size_t size;
  wasm_valtype_t** data;
} wasm_valtype_vec_t;

typedef struct wasm_importtype_vec_t {
  std::size_t size;
  wasm_importtype_t** data;
} wasm_importtype_vec_t;

// ---- Kinds (C enums start at 0; the ctypes Enums count from 1) ----

typedef std::uint8_t wasm_valkind_t;
enum : wasm_valkind_t {
  WASM_I32 = 0,
  WASM_I64 = 1,
  WASM_F32 = 2,
  WASM_F64 = 3,
  WASM_V128 = 4,
  WASM_EXTERNREF = 128,
  WASM_FUNCREF = 129,
};

typedef std::uint8_t wasm_externkind_t;
enum : wasm_externkind_t {
  WASM_EXTERN_FUNC = 0,
  WASM_EXTERN_GLOBAL = 1,
  WASM_EXTERN_TABLE = 2,
  WASM_EXTERN_MEMORY = 3,
  WASM_EXTERN_TAG = 4,
};

typedef std::uint8_t wasmtime_valkind_t;
enum : wasmtime_valkind_t {
  WASMTIME_I32 = 0,
  WASMTIME_I64 = 1,
  WASMTIME_F32 = 2,
  WASMTIME_F64 = 3,
  WASMTIME_V128 = 4,
};

typedef std::uint8_t wasmtime_extern_kind_t;
enum : wasmtime_extern_kind_t {
  WASMTIME_EXTERN_FUNC = 0,
  WASMTIME_EXTERN_GLOBAL = 1,
  WASMTIME_EXTERN_TABLE = 2,
  WASMTIME_EXTERN_MEMORY = 3,
  WASMTIME_EXTERN_SHAREDMEMORY = 4,
  WASMTIME_EXTERN_TAG = 5,
};

typedef std::uint8_t wasmtime_trap_code_t;
enum : wasmtime_trap_code_t {
  WASMTIME_TRAP_CODE_STACK_OVERFLOW = 0,
  WASMTIME_TRAP_CODE_INTERRUPT = 10,
};

typedef std::uint8_t wasmtime_strategy_t;
enum : wasmtime_strategy_t {
  WASMTIME_STRATEGY_AUTO = 0,
  WASMTIME_STRATEGY_CRANELIFT = 1,
  WASMTIME_STRATEGY_WINCH = 2,
};

// ---- Store items: layouts must match the library exactly ----

typedef struct wasmtime_func {
  std::uint64_t store_id;
  void* private_;
} wasmtime_func_t;

// Memories, tables and tags share one shape: {u64, u32} padded to 16, then
// a u32 (24 bytes; a 16-byte version aborts at first use).
typedef struct wasmtime_item_24 {
  struct {
    std::uint64_t store_id;
    std::uint32_t private1;
  } inner;
  std::uint32_t private2;
} wasmtime_item_24;
typedef wasmtime_item_24 wasmtime_memory_t;
typedef wasmtime_item_24 wasmtime_table_t;
typedef wasmtime_item_24 wasmtime_tag_t;

typedef struct wasmtime_global {
  std::uint64_t store_id;
  std::uint32_t private1;
  std::uint32_t private2;
  std::uint32_t private3;
} wasmtime_global_t;

typedef struct wasmtime_instance {
  std::uint64_t store_id;
  std::size_t private_;
} wasmtime_instance_t;

typedef union wasmtime_extern_union {
  wasmtime_func_t func;
  wasmtime_global_t global;
  wasmtime_table_t table;
  wasmtime_memory_t memory;
  void* sharedmemory;
  wasmtime_tag_t tag;
} wasmtime_extern_union_t;

typedef struct wasmtime_extern {
  wasmtime_extern_kind_t kind;
  wasmtime_extern_union_t of;
} wasmtime_extern_t;
void wasmtime_extern_delete(wasmtime_extern_t*);

// The reference kinds' shape ({u64, u32, u32, pointer}), for the union's size.
typedef struct wasmtime_ref_24 {
  std::uint64_t store_id;
  std::uint32_t private1;
  std::uint32_t private2;
  void* private3;
} wasmtime_ref_24;

typedef union wasmtime_valunion {
  std::int32_t i32;
  std::int64_t i64;
  float f32;
  double f64;
  wasmtime_ref_24 anyref;
  wasmtime_ref_24 externref;
  wasmtime_ref_24 exnref;
  wasmtime_func_t funcref;
  std::uint8_t v128[16];
} wasmtime_valunion_t;

typedef struct wasmtime_val {
  wasmtime_valkind_t kind;
  wasmtime_valunion_t of;
} wasmtime_val_t;

// A value without its kind, as unchecked calls take and give them.
typedef union wasmtime_val_raw {
  std::int32_t i32;
  std::int64_t i64;
  float f32;
  double f64;
  std::uint8_t v128[16];
  std::uint32_t anyref;
  std::uint32_t externref;
  std::uint32_t exnref;
  void* funcref;
} wasmtime_val_raw_t;

static_assert(sizeof(wasmtime_func_t) == 16);
static_assert(sizeof(wasmtime_memory_t) == 24 && offsetof(wasmtime_memory_t, private2) == 16);
static_assert(sizeof(wasmtime_global_t) == 24);
static_assert(sizeof(wasmtime_instance_t) == 16);
static_assert(sizeof(wasmtime_extern_t) == 32 && offsetof(wasmtime_extern_t, of) == 8);
static_assert(sizeof(wasmtime_val_t) == 32 && offsetof(wasmtime_val_t, of) == 8);
static_assert(sizeof(wasmtime_val_raw_t) == 16);

// ---- Configuration and engine ----

wasm_config_t* wasm_config_new();
void wasmtime_config_strategy_set(wasm_config_t*, wasmtime_strategy_t);
void wasmtime_config_signals_based_traps_set(wasm_config_t*, bool);
void wasmtime_config_parallel_compilation_set(wasm_config_t*, bool);
void wasmtime_config_max_wasm_stack_set(wasm_config_t*, std::size_t);
void wasmtime_config_epoch_interruption_set(wasm_config_t*, bool);
// Linear memories: the bytes reserved when one is made, the inaccessible
// bytes after it (and, by default, as many before it), the bytes reserved
// beyond its size for growth when it is made or moved, and whether it may
// move when it grows past its reservation.
void wasmtime_config_memory_reservation_set(wasm_config_t*, std::uint64_t);
void wasmtime_config_memory_guard_size_set(wasm_config_t*, std::uint64_t);
void wasmtime_config_memory_reservation_for_growth_set(wasm_config_t*, std::uint64_t);
void wasmtime_config_memory_may_move_set(wasm_config_t*, bool);

// Linear memories that the host makes for the engine. The callbacks may run
// on any thread and must not unwind.
typedef struct wasmtime_linear_memory {
  void* env;
  // The memory's base, with its size and the size it may grow to without
  // moving.
  std::uint8_t* (*get_memory)(void* env, std::size_t* byte_size, std::size_t* byte_capacity);
  // Grows the memory to `new_size` bytes, moving it when that passes its
  // capacity; the new bytes read as zero.
  wasmtime_error_t* (*grow_memory)(void* env, std::size_t new_size);
  void (*finalizer)(void* env);
} wasmtime_linear_memory_t;

typedef std::uint8_t wasmtime_memory_kind_t;
enum : wasmtime_memory_kind_t {
  WASMTIME_MEMORY_KIND_LINEAR_MEMORY = 0,
  WASMTIME_MEMORY_KIND_GC_HEAP = 1,
};

typedef struct wasmtime_memory_request {
  const wasm_memorytype_t* ty;
  std::size_t minimum;
  // SIZE_MAX: none.
  std::size_t maximum;
  // 0: the memory may move as it grows; else it must never move and have
  // this capacity.
  std::size_t reserved_size_in_bytes;
  // Bytes after the capacity that must fault on access.
  std::size_t guard_size_in_bytes;
  wasmtime_memory_kind_t kind;
} wasmtime_memory_request_t;

typedef struct wasmtime_memory_creator {
  void* env;
  // Fills `memory` and returns null, or returns the error.
  wasmtime_error_t* (*new_memory)(void* env, const wasmtime_memory_request_t* request,
                                  wasmtime_linear_memory_t* memory);
  void (*finalizer)(void* env);
} wasmtime_memory_creator_t;

static_assert(sizeof(wasmtime_linear_memory_t) == 32);
static_assert(sizeof(wasmtime_memory_request_t) == 48 && offsetof(wasmtime_memory_request_t, kind) == 40);
static_assert(sizeof(wasmtime_memory_creator_t) == 24);

// Copies the creator into the config.
void wasmtime_config_host_memory_creator_set(wasm_config_t*, wasmtime_memory_creator_t*);
// Takes the config.
wasm_engine_t* wasm_engine_new_with_config(wasm_config_t*);
// Safe from any thread.
void wasmtime_engine_increment_epoch(wasm_engine_t*);

// ---- Errors and traps ----

wasmtime_error_t* wasmtime_error_new(const char* message);
// No trailing NUL.
void wasmtime_error_message(const wasmtime_error_t*, wasm_name_t* message);
void wasmtime_error_delete(wasmtime_error_t*);
// With a trailing NUL.
void wasm_trap_message(const wasm_trap_t*, wasm_message_t* out);
void wasm_trap_delete(wasm_trap_t*);
wasm_trap_t* wasmtime_trap_new(const char* message, std::size_t len);
// False when the trap has no code (one made by a host function).
bool wasmtime_trap_code(const wasm_trap_t*, wasmtime_trap_code_t* code);

// ---- Types ----

// Aborts the process for v128 (wasmtime_wasm_valtype_v128 makes that one).
wasm_valtype_t* wasm_valtype_new(wasm_valkind_t);
wasm_valtype_t* wasmtime_wasm_valtype_v128();
// Safe for every type. (The library's wasm_valtype_kind is not declared
// here on purpose: it aborts the process for v128 and for every reference
// type but funcref and externref, and guest modules may use any of them.)
bool wasmtime_wasm_valtype_equal(const wasm_valtype_t*, const wasm_valtype_t*);
// Takes the valtypes.
void wasm_valtype_vec_new(wasm_valtype_vec_t* out, std::size_t size, wasm_valtype_t* const data[]);
void wasm_valtype_vec_new_empty(wasm_valtype_vec_t* out);
// Takes both vectors.
wasm_functype_t* wasm_functype_new(wasm_valtype_vec_t* params, wasm_valtype_vec_t* results);
void wasm_functype_delete(wasm_functype_t*);
const wasm_valtype_vec_t* wasm_functype_params(const wasm_functype_t*);
const wasm_valtype_vec_t* wasm_functype_results(const wasm_functype_t*);

wasmtime_error_t* wasmtime_memorytype_new(std::uint64_t min, bool max_present, std::uint64_t max, bool is_64,
                                          bool shared, std::uint8_t page_size_log2, wasm_memorytype_t** ret);
std::uint64_t wasmtime_memorytype_minimum(const wasm_memorytype_t*);
bool wasmtime_memorytype_maximum(const wasm_memorytype_t*, std::uint64_t* max);
void wasm_memorytype_delete(wasm_memorytype_t*);

wasm_externkind_t wasm_externtype_kind(const wasm_externtype_t*);
const wasm_memorytype_t* wasm_externtype_as_memorytype_const(const wasm_externtype_t*);
const wasm_name_t* wasm_importtype_module(const wasm_importtype_t*);
const wasm_name_t* wasm_importtype_name(const wasm_importtype_t*);
const wasm_externtype_t* wasm_importtype_type(const wasm_importtype_t*);
void wasm_importtype_vec_delete(wasm_importtype_vec_t*);

// ---- Modules ----

wasmtime_error_t* wasmtime_wat2wasm(const char* wat, std::size_t wat_len, wasm_byte_vec_t* ret);
wasmtime_error_t* wasmtime_module_validate(wasm_engine_t*, const std::uint8_t* wasm, std::size_t wasm_len);
wasmtime_error_t* wasmtime_module_new(wasm_engine_t*, const std::uint8_t* wasm, std::size_t wasm_len,
                                      wasmtime_module_t** ret);
void wasmtime_module_delete(wasmtime_module_t*);
void wasmtime_module_imports(const wasmtime_module_t*, wasm_importtype_vec_t* out);
void wasmtime_module_image_range(const wasmtime_module_t*, void** start, void** end);
// The compiled module's code and metadata, in a vector the caller frees.
wasmtime_error_t* wasmtime_module_serialize(wasmtime_module_t*, wasm_byte_vec_t* ret);
// A module from what wasmtime_module_serialize gave, copied: the bytes are
// not kept. They are mapped as native code after only a check of the
// engine's version and settings: the caller vouches for their integrity.
wasmtime_error_t* wasmtime_module_deserialize(wasm_engine_t*, const std::uint8_t* bytes, std::size_t bytes_len,
                                              wasmtime_module_t** ret);

// ---- Stores ----

wasmtime_store_t* wasmtime_store_new(wasm_engine_t*, void* data, void (*finalizer)(void*));
wasmtime_context_t* wasmtime_store_context(wasmtime_store_t*);
void wasmtime_store_limiter(wasmtime_store_t*, std::int64_t memory_size, std::int64_t table_elements,
                            std::int64_t instances, std::int64_t tables, std::int64_t memories);
void wasmtime_store_delete(wasmtime_store_t*);
// Guest code traps with WASMTIME_TRAP_CODE_INTERRUPT once the engine's epoch
// has advanced this many ticks past its value now.
void wasmtime_context_set_epoch_deadline(wasmtime_context_t*, std::uint64_t ticks_beyond_current);

// ---- Functions ----

// Returns the trap that ends the guest call, or null.
typedef wasm_trap_t* (*wasmtime_func_callback_t)(void* env, wasmtime_caller_t* caller, const wasmtime_val_t* args,
                                                 std::size_t nargs, wasmtime_val_t* results, std::size_t nresults);
// Borrows the type.
void wasmtime_func_new(wasmtime_context_t*, const wasm_functype_t*, wasmtime_func_callback_t, void* env,
                       void (*finalizer)(void*), wasmtime_func_t* ret);
// The caller frees the type.
wasm_functype_t* wasmtime_func_type(const wasmtime_context_t*, const wasmtime_func_t*);
// The arguments in, the results out, in one array as long as the longer of
// the two lists; the function's type is not checked against them.
wasmtime_error_t* wasmtime_func_call_unchecked(wasmtime_context_t*, const wasmtime_func_t*,
                                               wasmtime_val_raw_t* args_and_results, std::size_t args_and_results_len,
                                               wasm_trap_t** trap);
wasmtime_context_t* wasmtime_caller_context(wasmtime_caller_t*);
bool wasmtime_caller_export_get(wasmtime_caller_t*, const char* name, std::size_t name_len, wasmtime_extern_t* item);

// ---- Memories, globals, instances, linking ----

wasmtime_error_t* wasmtime_memory_new(wasmtime_context_t*, const wasm_memorytype_t*, wasmtime_memory_t* ret);
std::uint8_t* wasmtime_memory_data(const wasmtime_context_t*, const wasmtime_memory_t*);
std::size_t wasmtime_memory_data_size(const wasmtime_context_t*, const wasmtime_memory_t*);
std::uint64_t wasmtime_memory_size(const wasmtime_context_t*, const wasmtime_memory_t*);
wasmtime_error_t* wasmtime_memory_grow(wasmtime_context_t*, const wasmtime_memory_t*, std::uint64_t delta,
                                       std::uint64_t* prev_size);

void wasmtime_global_get(wasmtime_context_t*, const wasmtime_global_t*, wasmtime_val_t* out);
void wasmtime_val_unroot(wasmtime_val_t*);

bool wasmtime_instance_export_get(wasmtime_context_t*, const wasmtime_instance_t*, const char* name,
                                  std::size_t name_len, wasmtime_extern_t* item);

wasmtime_linker_t* wasmtime_linker_new(wasm_engine_t*);
void wasmtime_linker_delete(wasmtime_linker_t*);
wasmtime_error_t* wasmtime_linker_define(wasmtime_linker_t*, wasmtime_context_t*, const char* module,
                                         std::size_t module_len, const char* name, std::size_t name_len,
                                         const wasmtime_extern_t* item);
wasmtime_error_t* wasmtime_linker_instantiate(const wasmtime_linker_t*, wasmtime_context_t*, const wasmtime_module_t*,
                                              wasmtime_instance_t* instance, wasm_trap_t** trap);

}  // extern "C"
