;; A guest that calls the host: builtins through every arity, the abort and
;; print imports. Values, memory and counters as in echo.wat (frees counted
;; at address 512, last parse length at 516).
;;
;; Builtins: hex.encode (0), crypto.hmac.sha256 (1), time.add_date (2),
;; time.now_ns (3), regex.find_n (4), opa.runtime (5). Every builtin call
;; passes 123456 as its context handle, which the host ignores.
;;
;; Entrypoints (each answers [{"result": <value>}]):
;;   hex                 hex.encode(input)
;;   hmac                crypto.hmac.sha256(input, "key")
;;   add_date            time.add_date(input, 1, 2, 3)
;;   now                 time.now_ns()
;;   runtime             opa.runtime()
;;   find_n              regex.find_n("a+", input, -1)
;;   hmac_one_arg        crypto.hmac.sha256 called with one argument
;;   unknown_id          opa_builtin0 with builtin number 7
;;   negative_id         opa_builtin0 with builtin number -3
;;   abort               opa_abort("policy aborted")
;;   abort_invalid_utf8  opa_abort with the bytes "bad \ff\fe byte"
;;   abort_unterminated  opa_abort of a string running to the end of memory
;;   print               opa_println("hello from the policy"); value: input
;;   print_negative      opa_println at address -1
;;   now_twice           [time.now_ns(), time.now_ns()]
(module
  (import "env" "memory" (memory 2))
  (import "env" "opa_abort" (func $opa_abort (param i32)))
  (import "env" "opa_println" (func $opa_println (param i32)))
  (import "env" "opa_builtin0" (func $opa_builtin0 (param i32 i32) (result i32)))
  (import "env" "opa_builtin1" (func $opa_builtin1 (param i32 i32 i32) (result i32)))
  (import "env" "opa_builtin2" (func $opa_builtin2 (param i32 i32 i32 i32) (result i32)))
  (import "env" "opa_builtin3" (func $opa_builtin3 (param i32 i32 i32 i32 i32) (result i32)))
  (import "env" "opa_builtin4" (func $opa_builtin4 (param i32 i32 i32 i32 i32 i32) (result i32)))

  (global (export "opa_wasm_abi_version") i32 (i32.const 1))
  (global (export "opa_wasm_abi_minor_version") i32 (i32.const 2))
  (global $heap (mut i32) (i32.const 4096))

  (data (i32.const 1024)
    "{\"hex.encode\":0,\"crypto.hmac.sha256\":1,\"time.add_date\":2,\"time.now_ns\":3,"
    "\"regex.find_n\":4,\"opa.runtime\":5}\00")
  (data (i32.const 1280)
    "{\"hex\":0,\"hmac\":1,\"add_date\":2,\"now\":3,\"runtime\":4,\"find_n\":5,\"hmac_one_arg\":6,"
    "\"unknown_id\":7,\"negative_id\":8,\"abort\":9,\"abort_invalid_utf8\":10,"
    "\"abort_unterminated\":11,\"print\":12,\"print_negative\":13,\"now_twice\":14}\00")
  (data (i32.const 1792) "[{\"result\":\00")
  (data (i32.const 1808) "}]\00")
  (data (i32.const 1816) "\"key\"\00")
  (data (i32.const 1824) "1\00")
  (data (i32.const 1828) "2\00")
  (data (i32.const 1832) "3\00")
  (data (i32.const 1840) "\"a+\"\00")
  (data (i32.const 1848) "-1\00")
  (data (i32.const 1856) "policy aborted\00")
  (data (i32.const 1880) "bad \ff\fe byte\00")
  (data (i32.const 1904) "hello from the policy\00")
  (data (i32.const 1936) "[\00")
  (data (i32.const 1940) ",\00")
  (data (i32.const 1944) "]\00")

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

  (func $copy (param $src i32) (param $len i32) (result i32)
    (local $dst i32)
    (local.set $dst (call $alloc (i32.add (local.get $len) (i32.const 1))))
    (memory.copy (local.get $dst) (local.get $src) (local.get $len))
    (i32.store8 (i32.add (local.get $dst) (local.get $len)) (i32.const 0))
    (local.get $dst))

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

  (func $result_set (param $value i32) (result i32)
    (call $concat3 (i32.const 1792) (local.get $value) (i32.const 1808)))

  (func $value (param $entrypoint i32) (param $input i32) (result i32)
    (local $end i32)
    (if (i32.eq (local.get $entrypoint) (i32.const 0))
      (then (return (call $opa_builtin1 (i32.const 0) (i32.const 123456) (local.get $input)))))
    (if (i32.eq (local.get $entrypoint) (i32.const 1))
      (then (return (call $opa_builtin2 (i32.const 1) (i32.const 123456) (local.get $input) (i32.const 1816)))))
    (if (i32.eq (local.get $entrypoint) (i32.const 2))
      (then (return (call $opa_builtin4 (i32.const 2) (i32.const 123456) (local.get $input)
                                        (i32.const 1824) (i32.const 1828) (i32.const 1832)))))
    (if (i32.eq (local.get $entrypoint) (i32.const 3))
      (then (return (call $opa_builtin0 (i32.const 3) (i32.const 123456)))))
    (if (i32.eq (local.get $entrypoint) (i32.const 4))
      (then (return (call $opa_builtin0 (i32.const 5) (i32.const 123456)))))
    (if (i32.eq (local.get $entrypoint) (i32.const 5))
      (then (return (call $opa_builtin3 (i32.const 4) (i32.const 123456) (i32.const 1840) (local.get $input)
                                        (i32.const 1848)))))
    (if (i32.eq (local.get $entrypoint) (i32.const 6))
      (then (return (call $opa_builtin1 (i32.const 1) (i32.const 123456) (local.get $input)))))
    (if (i32.eq (local.get $entrypoint) (i32.const 7))
      (then (return (call $opa_builtin0 (i32.const 7) (i32.const 123456)))))
    (if (i32.eq (local.get $entrypoint) (i32.const 8))
      (then (return (call $opa_builtin0 (i32.const -3) (i32.const 123456)))))
    (if (i32.eq (local.get $entrypoint) (i32.const 9))
      (then (call $opa_abort (i32.const 1856))))
    (if (i32.eq (local.get $entrypoint) (i32.const 10))
      (then (call $opa_abort (i32.const 1880))))
    (if (i32.eq (local.get $entrypoint) (i32.const 11))
      (then
        (local.set $end (i32.mul (memory.size) (i32.const 65536)))
        (memory.fill (i32.sub (local.get $end) (i32.const 16)) (i32.const 65) (i32.const 16))
        (call $opa_abort (i32.sub (local.get $end) (i32.const 16)))))
    (if (i32.eq (local.get $entrypoint) (i32.const 12))
      (then
        (call $opa_println (i32.const 1904))
        (return (local.get $input))))
    (if (i32.eq (local.get $entrypoint) (i32.const 13))
      (then (call $opa_println (i32.const -1))))
    (if (i32.eq (local.get $entrypoint) (i32.const 14))
      (then (return (call $concat3
        (call $concat3 (i32.const 1936) (call $opa_builtin0 (i32.const 3) (i32.const 123456)) (i32.const 1940))
        (call $opa_builtin0 (i32.const 3) (i32.const 123456))
        (i32.const 1944)))))
    (unreachable))

  (func (export "opa_malloc") (param i32) (result i32) (call $alloc (local.get 0)))
  (func (export "opa_free") (param i32) (i32.store (i32.const 512) (i32.add (i32.load (i32.const 512)) (i32.const 1))))
  (func (export "opa_json_parse") (param i32 i32) (result i32)
    (i32.store (i32.const 516) (local.get 1))
    (call $copy (local.get 0) (local.get 1)))
  (func (export "opa_json_dump") (param i32) (result i32) (local.get 0))
  (func (export "opa_heap_ptr_get") (result i32) (global.get $heap))
  (func (export "opa_heap_ptr_set") (param i32) (global.set $heap (local.get 0)))
  (func (export "builtins") (result i32) (i32.const 1024))
  (func (export "entrypoints") (result i32) (i32.const 1280))

  (func (export "opa_eval_ctx_new") (result i32) (call $alloc (i32.const 16)))
  (func (export "opa_eval_ctx_set_data") (param i32 i32) (i32.store offset=0 (local.get 0) (local.get 1)))
  (func (export "opa_eval_ctx_set_input") (param i32 i32) (i32.store offset=4 (local.get 0) (local.get 1)))
  (func (export "opa_eval_ctx_set_entrypoint") (param i32 i32) (i32.store offset=8 (local.get 0) (local.get 1)))
  (func (export "opa_eval_ctx_get_result") (param i32) (result i32) (i32.load offset=12 (local.get 0)))
  (func (export "eval") (param $ctx i32) (result i32)
    (i32.store offset=12 (local.get $ctx)
      (call $result_set (call $value (i32.load offset=8 (local.get $ctx)) (i32.load offset=4 (local.get $ctx)))))
    (i32.const 0))
  (func (export "opa_eval") (param $reserved i32) (param $entrypoint i32) (param $data i32) (param $input i32)
                            (param $input_len i32) (param $heap_ptr i32) (param $format i32) (result i32)
    (global.set $heap (local.get $heap_ptr))
    (call $result_set (call $value (local.get $entrypoint) (call $copy (local.get $input) (local.get $input_len)))))
)
