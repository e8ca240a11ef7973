;; A read policy that hands one value of its input back as its decision:
;; the JSON string that follows the first "echo": in the request (a tag or a
;; read parameter named echo) becomes the one decision name of the result,
;; [{"result":[[<that string as it stands in the input>]]}]. A request
;; without it gets [{"result":[[]]}], that is NoMatch. So the host's own JSON
;; reader reads back, as a decision name, exactly what the host wrote for
;; the value, escapes and all. Values and memory as in echo.wat.
(module
  (import "env" "memory" (memory 2))

  (global (export "opa_wasm_abi_version") i32 (i32.const 1))
  (global (export "opa_wasm_abi_minor_version") i32 (i32.const 2))
  (global $heap (mut i32) (i32.const 4096))

  (data (i32.const 1024) "{}\00")
  (data (i32.const 1040) "{\"solvantrix/result\":0}\00")
  (data (i32.const 1072) "\"echo\":\00")
  (data (i32.const 1088) "[{\"result\":[[\00")
  (data (i32.const 1104) "]]}]\00")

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

  ;; Whether the $len bytes at $a equal the NUL-terminated text $b.
  (func $equals (param $a i32) (param $len i32) (param $b i32) (result i32)
    (if (i32.ne (local.get $len) (call $strlen (local.get $b))) (then (return (i32.const 0))))
    (block $same
      (loop $next
        (br_if $same (i32.eqz (local.get $len)))
        (local.set $len (i32.sub (local.get $len) (i32.const 1)))
        (br_if $next (i32.eq (i32.load8_u (i32.add (local.get $a) (local.get $len)))
                             (i32.load8_u (i32.add (local.get $b) (local.get $len)))))
        (return (i32.const 0))))
    (i32.const 1))

  ;; The address just after the text $needle within $text, or 0.
  (func $find_after (param $text i32) (param $needle i32) (result i32)
    (local $len i32)
    (local.set $len (call $strlen (local.get $needle)))
    (block $absent
      (loop $next
        (br_if $absent (i32.eqz (i32.load8_u (local.get $text))))
        (if (call $equals (local.get $text) (local.get $len) (local.get $needle))
          (then (return (i32.add (local.get $text) (local.get $len)))))
        (local.set $text (i32.add (local.get $text) (i32.const 1)))
        (br $next)))
    (i32.const 0))

  ;; The address after the JSON string that starts at $p: a backslash takes
  ;; the byte after it along.
  (func $skip_string (param $p i32) (result i32)
    (local $c i32)
    (local.set $p (i32.add (local.get $p) (i32.const 1)))
    (block $end
      (loop $next
        (local.set $c (i32.load8_u (local.get $p)))
        (br_if $end (i32.eqz (local.get $c)))
        (if (i32.eq (local.get $c) (i32.const 92))
          (then (local.set $p (i32.add (local.get $p) (i32.const 2))) (br $next)))
        (local.set $p (i32.add (local.get $p) (i32.const 1)))
        (br_if $end (i32.eq (local.get $c) (i32.const 34)))
        (br $next)))
    (local.get $p))

  ;; Copies the $len bytes at $src to $dst; gives the address after them.
  (func $append (param $dst i32) (param $src i32) (param $len i32) (result i32)
    (memory.copy (local.get $dst) (local.get $src) (local.get $len))
    (i32.add (local.get $dst) (local.get $len)))

  (func $decide (param $input i32) (result i32)
    (local $value i32) (local $len i32) (local $out i32) (local $p i32)
    (local.set $value (call $find_after (local.get $input) (i32.const 1072)))
    (if (i32.ne (local.get $value) (i32.const 0))
      (then (local.set $len (i32.sub (call $skip_string (local.get $value)) (local.get $value)))))
    (local.set $out (call $alloc (i32.add (local.get $len) (i32.const 32))))
    (local.set $p (call $append (local.get $out) (i32.const 1088) (call $strlen (i32.const 1088))))
    (local.set $p (call $append (local.get $p) (local.get $value) (local.get $len)))
    (local.set $p (call $append (local.get $p) (i32.const 1104) (call $strlen (i32.const 1104))))
    (i32.store8 (local.get $p) (i32.const 0))
    (local.get $out))

  (func (export "opa_malloc") (param i32) (result i32) (call $alloc (local.get 0)))
  (func (export "opa_free") (param i32))
  (func (export "opa_json_parse") (param i32 i32) (result i32) (call $copy (local.get 0) (local.get 1)))
  (func (export "opa_json_dump") (param i32) (result i32) (local.get 0))
  (func (export "opa_heap_ptr_get") (result i32) (global.get $heap))
  (func (export "opa_heap_ptr_set") (param i32) (global.set $heap (local.get 0)))
  (func (export "builtins") (result i32) (i32.const 1024))
  (func (export "entrypoints") (result i32) (i32.const 1040))

  (func (export "opa_eval_ctx_new") (result i32) (call $alloc (i32.const 16)))
  (func (export "opa_eval_ctx_set_data") (param i32 i32) (i32.store offset=0 (local.get 0) (local.get 1)))
  (func (export "opa_eval_ctx_set_input") (param i32 i32) (i32.store offset=4 (local.get 0) (local.get 1)))
  (func (export "opa_eval_ctx_set_entrypoint") (param i32 i32) (i32.store offset=8 (local.get 0) (local.get 1)))
  (func (export "opa_eval_ctx_get_result") (param i32) (result i32) (i32.load offset=12 (local.get 0)))
  (func (export "eval") (param $ctx i32) (result i32)
    (i32.store offset=12 (local.get $ctx) (call $decide (i32.load offset=4 (local.get $ctx))))
    (i32.const 0))
  (func (export "opa_eval") (param $reserved i32) (param $entrypoint i32) (param $data i32) (param $input i32)
                            (param $input_len i32) (param $heap_ptr i32) (param $format i32) (result i32)
    (global.set $heap (local.get $heap_ptr))
    (call $decide (call $copy (local.get $input) (local.get $input_len))))
)
