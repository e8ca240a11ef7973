;; The smallest guest of the policy ABI. A value is the address of a
;; NUL-terminated copy of its JSON text, so "opa_json_dump" hands the value
;; back as it is; memory comes from a bump allocator that grows the memory
;; when a block does not fit; "opa_free" releases nothing.
;;
;; Entrypoints: "echo" (0) answers [{"result": <input>}], "data" (1)
;; answers [{"result": <data document>}].
;;
;; For tests: the number of "opa_free" calls is kept at address 512, the
;; length of the last "opa_json_parse" at address 516.
(module
  (import "env" "memory" (memory 2))
  (import "env" "opa_abort" (func $opa_abort (param i32)))

  (global (export "opa_wasm_abi_version") i32 (i32.const 1))
  (global (export "opa_wasm_abi_minor_version") i32 (i32.const 2))
  (global $heap (mut i32) (i32.const 4096))

  (data (i32.const 1024) "{}\00")
  (data (i32.const 1040) "{\"echo\":0,\"data\":1}\00")
  (data (i32.const 1088) "[{\"result\":\00")
  (data (i32.const 1104) "}]\00")
  (data (i32.const 1112) "opa_eval called with unexpected arguments\00")

  ;; A block of $len bytes at the heap pointer.
  (func $alloc (param $len i32) (result i32)
    (local $ptr i32) (local $end i32)
    (local.set $ptr (global.get $heap))
    (local.set $end (i32.add (local.get $ptr) (local.get $len)))
    (if (i32.gt_u (local.get $end) (i32.mul (memory.size) (i32.const 65536)))
      (then (drop (memory.grow
        (i32.sub (i32.shr_u (i32.add (local.get $end) (i32.const 65535)) (i32.const 16)) (memory.size))))))
    (global.set $heap (local.get $end))
    (local.get $ptr))

  (func $strlen (param $s i32) (result i32)
    (local $n i32)
    (block $done
      (loop $next
        (br_if $done (i32.eqz (i32.load8_u (i32.add (local.get $s) (local.get $n)))))
        (local.set $n (i32.add (local.get $n) (i32.const 1)))
        (br $next)))
    (local.get $n))

  ;; A NUL-terminated copy of the $len bytes at $src.
  (func $copy (param $src i32) (param $len i32) (result i32)
    (local $dst i32)
    (local.set $dst (call $alloc (i32.add (local.get $len) (i32.const 1))))
    (memory.copy (local.get $dst) (local.get $src) (local.get $len))
    (i32.store8 (i32.add (local.get $dst) (local.get $len)) (i32.const 0))
    (local.get $dst))

  ;; The texts $a, $b and $c joined.
  (func $concat3 (param $a i32) (param $b i32) (param $c i32) (result i32)
    (local $la i32) (local $lb i32) (local $lc i32) (local $dst i32)
    (local.set $la (call $strlen (local.get $a)))
    (local.set $lb (call $strlen (local.get $b)))
    (local.set $lc (call $strlen (local.get $c)))
    (local.set $dst (call $alloc
      (i32.add (i32.add (local.get $la) (local.get $lb)) (i32.add (local.get $lc) (i32.const 1)))))
    (memory.copy (local.get $dst) (local.get $a) (local.get $la))
    (memory.copy (i32.add (local.get $dst) (local.get $la)) (local.get $b) (local.get $lb))
    (memory.copy (i32.add (local.get $dst) (i32.add (local.get $la) (local.get $lb))) (local.get $c)
                 (i32.add (local.get $lc) (i32.const 1)))
    (local.get $dst))

  ;; The result set holding one result: [{"result":<value>}].
  (func $result_set (param $value i32) (result i32)
    (call $concat3 (i32.const 1088) (local.get $value) (i32.const 1104)))

  (func $evaluate (param $entrypoint i32) (param $data i32) (param $input i32) (result i32)
    (if (result i32) (i32.eqz (local.get $entrypoint))
      (then (call $result_set (local.get $input)))
      (else (call $result_set (local.get $data)))))

  (func (export "opa_malloc") (param i32) (result i32) (call $alloc (local.get 0)))
  (func (export "opa_free") (param i32) (i32.store (i32.const 512) (i32.add (i32.load (i32.const 512)) (i32.const 1))))
  (func (export "opa_json_parse") (param i32 i32) (result i32)
    (i32.store (i32.const 516) (local.get 1))
    (call $copy (local.get 0) (local.get 1)))
  (func (export "opa_json_dump") (param i32) (result i32) (local.get 0))
  (func (export "opa_heap_ptr_get") (result i32) (global.get $heap))
  (func (export "opa_heap_ptr_set") (param i32) (global.set $heap (local.get 0)))
  (func (export "builtins") (result i32) (i32.const 1024))
  (func (export "entrypoints") (result i32) (i32.const 1040))

  ;; An evaluation context: data at +0, input at +4, entrypoint at +8,
  ;; result at +12.
  (func (export "opa_eval_ctx_new") (result i32) (call $alloc (i32.const 16)))
  (func (export "opa_eval_ctx_set_data") (param i32 i32) (i32.store offset=0 (local.get 0) (local.get 1)))
  (func (export "opa_eval_ctx_set_input") (param i32 i32) (i32.store offset=4 (local.get 0) (local.get 1)))
  (func (export "opa_eval_ctx_set_entrypoint") (param i32 i32) (i32.store offset=8 (local.get 0) (local.get 1)))
  (func (export "opa_eval_ctx_get_result") (param i32) (result i32) (i32.load offset=12 (local.get 0)))
  (func (export "eval") (param $ctx i32) (result i32)
    (i32.store offset=12 (local.get $ctx)
      (call $evaluate (i32.load offset=8 (local.get $ctx)) (i32.load offset=0 (local.get $ctx))
                      (i32.load offset=4 (local.get $ctx))))
    (i32.const 0))

  ;; The host passes 0 as the first and last parameters and the input's end
  ;; as the heap pointer. The input is copied only when "echo" needs it.
  (func (export "opa_eval") (param $reserved i32) (param $entrypoint i32) (param $data i32) (param $input i32)
                            (param $input_len i32) (param $heap_ptr i32) (param $format i32) (result i32)
    (if (i32.or (i32.or (local.get $reserved) (local.get $format))
                (i32.ne (local.get $heap_ptr) (i32.add (local.get $input) (local.get $input_len))))
      (then (call $opa_abort (i32.const 1112))))
    (global.set $heap (local.get $heap_ptr))
    (call $evaluate (local.get $entrypoint) (local.get $data)
      (if (result i32) (i32.eqz (local.get $entrypoint))
        (then (call $copy (local.get $input) (local.get $input_len)))
        (else (i32.const 0)))))
)
