;; A read policy that does the kind of work a compiled policy does: its own
;; JSON parser (for the data document and every input), object lookups by
;; string comparison, and a JSON writer for results.
;;
;; The entrypoint "solvantrix/result" takes [{"readParameters":{..},
;; "tags":{..}, ..}] and the data document {"rules":{TAG:DECISION, ..},
;; "purposes":[PURPOSE, ..], ..}. It answers [{"result":[[DECISION, ..]]}]:
;; the decision of every rule, in the rules' order, whose tag the request
;; carries, then "DenyRecord" when the request names a "purpose" that
;; "purposes" does not list.
;;
;; Values live in the guest heap (a bump allocator; opa_free does nothing),
;; as three words: kind, then two words by kind:
;;   1 null, 2 false, 3 true;
;;   4 number, 5 string: address and length of its text as written (a
;;     string without its quotes, escapes kept);
;;   6 array: count, first node; a node is (item, unused, next node);
;;   7 object: count, first node; a node is (key string, value, next node).
(module
  (import "env" "memory" (memory 2))
  (import "env" "opa_abort" (func $opa_abort (param i32)))

  (global (export "opa_wasm_abi_version") i32 (i32.const 1))
  (global (export "opa_wasm_abi_minor_version") i32 (i32.const 2))
  (global $heap (mut i32) (i32.const 8192))
  (global $pos (mut i32) (i32.const 0))  ;; the parser's next byte
  (global $end (mut i32) (i32.const 0))  ;; one past the parser's last byte
  (global $out (mut i32) (i32.const 0))  ;; the writer's next byte

  (data (i32.const 1024) "{}")
  (data (i32.const 1040) "{\"solvantrix/result\":0}")
  (data (i32.const 1072) "tags")
  (data (i32.const 1080) "readParameters")
  (data (i32.const 1096) "rules")
  (data (i32.const 1104) "purposes")
  (data (i32.const 1120) "purpose")
  (data (i32.const 1136) "[{\"result\":[[")
  (data (i32.const 1152) "]]}]")
  (data (i32.const 1160) "\"DenyRecord\"")
  (data (i32.const 1176) "null")
  (data (i32.const 1184) "false")
  (data (i32.const 1192) "true")
  (data (i32.const 1200) "malformed JSON\00")

  ;; ---- Memory ----

  ;; Grows the memory so that every address below $end exists.
  (func $reserve (param $end i32)
    (local $pages i32)
    (local.set $pages (i32.shr_u (i32.add (local.get $end) (i32.const 65535)) (i32.const 16)))
    (if (i32.gt_u (local.get $pages) (memory.size))
      (then
        (if (i32.eq (memory.grow (i32.sub (local.get $pages) (memory.size))) (i32.const -1))
          (then unreachable)))))

  (func $alloc (param $len i32) (result i32)
    (local $ptr i32)
    (local.set $ptr (global.get $heap))
    (call $reserve (i32.add (local.get $ptr) (local.get $len)))
    (global.set $heap (i32.add (local.get $ptr) (local.get $len)))
    (local.get $ptr))

  (func $cell (param $a i32) (param $b i32) (param $c i32) (result i32)
    (local $p i32)
    (local.set $p (call $alloc (i32.const 12)))
    (i32.store (local.get $p) (local.get $a))
    (i32.store offset=4 (local.get $p) (local.get $b))
    (i32.store offset=8 (local.get $p) (local.get $c))
    (local.get $p))

  (func $strlen (param $s i32) (result i32)
    (local $n i32)
    (block $done
      (loop $next
        (br_if $done (i32.eqz (i32.load8_u (i32.add (local.get $s) (local.get $n)))))
        (local.set $n (i32.add (local.get $n) (i32.const 1)))
        (br $next)))
    (local.get $n))

  ;; ---- Parser ----

  (func $peek (result i32)
    (if (result i32) (i32.lt_u (global.get $pos) (global.get $end))
      (then (i32.load8_u (global.get $pos)))
      (else (i32.const 0))))

  (func $advance (param $n i32)
    (global.set $pos (i32.add (global.get $pos) (local.get $n))))

  (func $expect (param $c i32)
    (call $skip_ws)
    (if (i32.ne (call $peek) (local.get $c))
      (then (call $opa_abort (i32.const 1200)) unreachable))
    (call $advance (i32.const 1)))

  (func $skip_ws
    (local $c i32)
    (block $done
      (loop $next
        (local.set $c (call $peek))
        (br_if $done
          (i32.eqz (i32.or (i32.or (i32.eq (local.get $c) (i32.const 32)) (i32.eq (local.get $c) (i32.const 10)))
                           (i32.or (i32.eq (local.get $c) (i32.const 13)) (i32.eq (local.get $c) (i32.const 9))))))
        (call $advance (i32.const 1))
        (br $next))))

  (func $parse (param $ptr i32) (param $len i32) (result i32)
    (global.set $pos (local.get $ptr))
    (global.set $end (i32.add (local.get $ptr) (local.get $len)))
    (call $parse_value))

  (func $parse_value (result i32)
    (local $c i32) (local $start i32)
    (call $skip_ws)
    (local.set $c (call $peek))
    (if (i32.eq (local.get $c) (i32.const 123)) (then (return (call $parse_object))))
    (if (i32.eq (local.get $c) (i32.const 91)) (then (return (call $parse_array))))
    (if (i32.eq (local.get $c) (i32.const 34)) (then (return (call $parse_string))))
    (if (i32.eq (local.get $c) (i32.const 116))
      (then (call $advance (i32.const 4)) (return (call $cell (i32.const 3) (i32.const 0) (i32.const 0)))))
    (if (i32.eq (local.get $c) (i32.const 102))
      (then (call $advance (i32.const 5)) (return (call $cell (i32.const 2) (i32.const 0) (i32.const 0)))))
    (if (i32.eq (local.get $c) (i32.const 110))
      (then (call $advance (i32.const 4)) (return (call $cell (i32.const 1) (i32.const 0) (i32.const 0)))))
    ;; A number: digits, signs, point and exponent, kept as written.
    (local.set $start (global.get $pos))
    (block $done
      (loop $next
        (local.set $c (call $peek))
        (br_if $done
          (i32.eqz
            (i32.or (i32.and (i32.ge_u (local.get $c) (i32.const 48)) (i32.le_u (local.get $c) (i32.const 57)))
                    (i32.or (i32.or (i32.eq (local.get $c) (i32.const 45)) (i32.eq (local.get $c) (i32.const 43)))
                            (i32.or (i32.eq (local.get $c) (i32.const 46))
                                    (i32.eq (i32.or (local.get $c) (i32.const 32)) (i32.const 101)))))))
        (call $advance (i32.const 1))
        (br $next)))
    (if (i32.eq (local.get $start) (global.get $pos))
      (then (call $opa_abort (i32.const 1200)) unreachable))
    (call $cell (i32.const 4) (local.get $start) (i32.sub (global.get $pos) (local.get $start))))

  (func $parse_string (result i32)
    (local $start i32) (local $c i32) (local $v i32)
    (call $expect (i32.const 34))
    (local.set $start (global.get $pos))
    (block $done
      (loop $next
        (if (i32.ge_u (global.get $pos) (global.get $end))
          (then (call $opa_abort (i32.const 1200)) unreachable))
        (local.set $c (i32.load8_u (global.get $pos)))
        (br_if $done (i32.eq (local.get $c) (i32.const 34)))
        (call $advance (select (i32.const 2) (i32.const 1) (i32.eq (local.get $c) (i32.const 92))))
        (br $next)))
    (local.set $v (call $cell (i32.const 5) (local.get $start) (i32.sub (global.get $pos) (local.get $start))))
    (call $advance (i32.const 1))
    (local.get $v))

  ;; Appends $node to the list of the array or object $v, whose last node
  ;; is $tail (0 for none); returns $node, the new tail.
  (func $append (param $v i32) (param $tail i32) (param $node i32) (result i32)
    (if (local.get $tail)
      (then (i32.store offset=8 (local.get $tail) (local.get $node)))
      (else (i32.store offset=8 (local.get $v) (local.get $node))))
    (i32.store offset=4 (local.get $v) (i32.add (i32.load offset=4 (local.get $v)) (i32.const 1)))
    (local.get $node))

  (func $parse_array (result i32)
    (local $v i32) (local $tail i32)
    (call $advance (i32.const 1))
    (local.set $v (call $cell (i32.const 6) (i32.const 0) (i32.const 0)))
    (call $skip_ws)
    (if (i32.eq (call $peek) (i32.const 93)) (then (call $advance (i32.const 1)) (return (local.get $v))))
    (loop $next
      (local.set $tail
        (call $append (local.get $v) (local.get $tail) (call $cell (call $parse_value) (i32.const 0) (i32.const 0))))
      (call $skip_ws)
      (if (i32.eq (call $peek) (i32.const 44)) (then (call $advance (i32.const 1)) (br $next))))
    (call $expect (i32.const 93))
    (local.get $v))

  (func $parse_object (result i32)
    (local $v i32) (local $tail i32) (local $key i32)
    (call $advance (i32.const 1))
    (local.set $v (call $cell (i32.const 7) (i32.const 0) (i32.const 0)))
    (call $skip_ws)
    (if (i32.eq (call $peek) (i32.const 125)) (then (call $advance (i32.const 1)) (return (local.get $v))))
    (loop $next
      (local.set $key (call $parse_string))
      (call $expect (i32.const 58))
      (local.set $tail
        (call $append (local.get $v) (local.get $tail) (call $cell (local.get $key) (call $parse_value) (i32.const 0))))
      (call $skip_ws)
      (if (i32.eq (call $peek) (i32.const 44)) (then (call $advance (i32.const 1)) (br $next))))
    (call $expect (i32.const 125))
    (local.get $v))

  ;; ---- Lookups ----

  (func $same (param $a i32) (param $alen i32) (param $b i32) (param $blen i32) (result i32)
    (local $i i32)
    (if (i32.ne (local.get $alen) (local.get $blen)) (then (return (i32.const 0))))
    (block $done
      (loop $next
        (br_if $done (i32.ge_u (local.get $i) (local.get $alen)))
        (if (i32.ne (i32.load8_u (i32.add (local.get $a) (local.get $i)))
                    (i32.load8_u (i32.add (local.get $b) (local.get $i))))
          (then (return (i32.const 0))))
        (local.set $i (i32.add (local.get $i) (i32.const 1)))
        (br $next)))
    (i32.const 1))

  ;; The first node of an array or object, or 0.
  (func $first (param $v i32) (result i32)
    (if (result i32) (local.get $v)
      (then (if (result i32) (i32.ge_u (i32.load (local.get $v)) (i32.const 6))
        (then (i32.load offset=8 (local.get $v)))
        (else (i32.const 0))))
      (else (i32.const 0))))

  ;; The value under the key of $len bytes at $key in the object $obj, or 0.
  (func $get (param $obj i32) (param $key i32) (param $len i32) (result i32)
    (local $node i32) (local $k i32)
    (if (i32.eqz (local.get $obj)) (then (return (i32.const 0))))
    (if (i32.ne (i32.load (local.get $obj)) (i32.const 7)) (then (return (i32.const 0))))
    (local.set $node (i32.load offset=8 (local.get $obj)))
    (block $done
      (loop $next
        (br_if $done (i32.eqz (local.get $node)))
        (local.set $k (i32.load (local.get $node)))
        (if (call $same (i32.load offset=4 (local.get $k)) (i32.load offset=8 (local.get $k)) (local.get $key) (local.get $len))
          (then (return (i32.load offset=4 (local.get $node)))))
        (local.set $node (i32.load offset=8 (local.get $node)))
        (br $next)))
    (i32.const 0))

  ;; Whether the array $list holds a string equal to the string $s.
  (func $contains (param $list i32) (param $s i32) (result i32)
    (local $node i32) (local $item i32)
    (local.set $node (call $first (local.get $list)))
    (block $done
      (loop $next
        (br_if $done (i32.eqz (local.get $node)))
        (local.set $item (i32.load (local.get $node)))
        (if (i32.eq (i32.load (local.get $item)) (i32.const 5))
          (then
            (if (call $same (i32.load offset=4 (local.get $item)) (i32.load offset=8 (local.get $item))
                            (i32.load offset=4 (local.get $s)) (i32.load offset=8 (local.get $s)))
              (then (return (i32.const 1))))))
        (local.set $node (i32.load offset=8 (local.get $node)))
        (br $next)))
    (i32.const 0))

  ;; ---- Writer ----

  (func $emit (param $src i32) (param $len i32)
    (call $reserve (i32.add (global.get $out) (local.get $len)))
    (memory.copy (global.get $out) (local.get $src) (local.get $len))
    (global.set $out (i32.add (global.get $out) (local.get $len))))

  (func $emit_byte (param $c i32)
    (call $reserve (i32.add (global.get $out) (i32.const 1)))
    (i32.store8 (global.get $out) (local.get $c))
    (global.set $out (i32.add (global.get $out) (i32.const 1))))

  (func $write (param $v i32)
    (local $kind i32) (local $node i32)
    (local.set $kind (i32.load (local.get $v)))
    (if (i32.eq (local.get $kind) (i32.const 1)) (then (call $emit (i32.const 1176) (i32.const 4)) (return)))
    (if (i32.eq (local.get $kind) (i32.const 2)) (then (call $emit (i32.const 1184) (i32.const 5)) (return)))
    (if (i32.eq (local.get $kind) (i32.const 3)) (then (call $emit (i32.const 1192) (i32.const 4)) (return)))
    (if (i32.eq (local.get $kind) (i32.const 4))
      (then (call $emit (i32.load offset=4 (local.get $v)) (i32.load offset=8 (local.get $v))) (return)))
    (if (i32.eq (local.get $kind) (i32.const 5))
      (then
        (call $emit_byte (i32.const 34))
        (call $emit (i32.load offset=4 (local.get $v)) (i32.load offset=8 (local.get $v)))
        (call $emit_byte (i32.const 34))
        (return)))
    (call $emit_byte (select (i32.const 91) (i32.const 123) (i32.eq (local.get $kind) (i32.const 6))))
    (local.set $node (i32.load offset=8 (local.get $v)))
    (block $done
      (loop $next
        (br_if $done (i32.eqz (local.get $node)))
        (if (i32.ne (local.get $node) (i32.load offset=8 (local.get $v))) (then (call $emit_byte (i32.const 44))))
        (call $write (i32.load (local.get $node)))
        (if (i32.eq (local.get $kind) (i32.const 7))
          (then (call $emit_byte (i32.const 58)) (call $write (i32.load offset=4 (local.get $node)))))
        (local.set $node (i32.load offset=8 (local.get $node)))
        (br $next)))
    (call $emit_byte (select (i32.const 93) (i32.const 125) (i32.eq (local.get $kind) (i32.const 6)))))

  ;; Starts a text at the top of the heap.
  (func $open_text (result i32)
    (global.set $out (global.get $heap))
    (global.get $heap))

  ;; Ends the text with a NUL and moves the heap past it.
  (func $close_text
    (call $emit_byte (i32.const 0))
    (global.set $heap (global.get $out)))

  (func $dump (param $v i32) (result i32)
    (local $start i32)
    (local.set $start (call $open_text))
    (call $write (local.get $v))
    (call $close_text)
    (local.get $start))

  ;; ---- The policy ----

  (func $evaluate (param $data i32) (param $input i32) (result i32)
    (local $request i32) (local $tags i32) (local $purpose i32) (local $node i32) (local $key i32)
    (local $count i32) (local $start i32)
    (if (call $first (local.get $input))
      (then (local.set $request (i32.load (call $first (local.get $input))))))
    (local.set $tags (call $get (local.get $request) (i32.const 1072) (i32.const 4)))
    (local.set $purpose
      (call $get (call $get (local.get $request) (i32.const 1080) (i32.const 14)) (i32.const 1120) (i32.const 7)))
    (local.set $start (call $open_text))
    (call $emit (i32.const 1136) (i32.const 13))
    (local.set $node (call $first (call $get (local.get $data) (i32.const 1096) (i32.const 5))))
    (block $done
      (loop $next
        (br_if $done (i32.eqz (local.get $node)))
        (local.set $key (i32.load (local.get $node)))
        (if (call $get (local.get $tags) (i32.load offset=4 (local.get $key)) (i32.load offset=8 (local.get $key)))
          (then
            (if (local.get $count) (then (call $emit_byte (i32.const 44))))
            (local.set $count (i32.add (local.get $count) (i32.const 1)))
            (call $write (i32.load offset=4 (local.get $node)))))
        (local.set $node (i32.load offset=8 (local.get $node)))
        (br $next)))
    (if (local.get $purpose)
      (then
        (if (i32.eqz (call $contains (call $get (local.get $data) (i32.const 1104) (i32.const 8)) (local.get $purpose)))
          (then
            (if (local.get $count) (then (call $emit_byte (i32.const 44))))
            (call $emit (i32.const 1160) (i32.const 12))))))
    (call $emit (i32.const 1152) (i32.const 4))
    (call $close_text)
    (local.get $start))

  ;; ---- Exports ----

  (func (export "opa_malloc") (param i32) (result i32) (call $alloc (local.get 0)))
  (func (export "opa_free") (param i32))
  (func (export "opa_json_parse") (param i32 i32) (result i32) (call $parse (local.get 0) (local.get 1)))
  (func (export "opa_json_dump") (param i32) (result i32) (call $dump (local.get 0)))
  (func (export "opa_heap_ptr_get") (result i32) (global.get $heap))
  (func (export "opa_heap_ptr_set") (param i32) (global.set $heap (local.get 0)))
  (func (export "builtins") (result i32) (call $parse (i32.const 1024) (i32.const 2)))
  (func (export "entrypoints") (result i32) (call $parse (i32.const 1040) (i32.const 23)))

  (func (export "opa_eval_ctx_new") (result i32) (call $alloc (i32.const 16)))
  (func (export "opa_eval_ctx_set_data") (param i32 i32) (i32.store offset=0 (local.get 0) (local.get 1)))
  (func (export "opa_eval_ctx_set_input") (param i32 i32) (i32.store offset=4 (local.get 0) (local.get 1)))
  (func (export "opa_eval_ctx_set_entrypoint") (param i32 i32) (i32.store offset=8 (local.get 0) (local.get 1)))
  (func (export "opa_eval_ctx_get_result") (param i32) (result i32) (i32.load offset=12 (local.get 0)))
  (func (export "eval") (param $ctx i32) (result i32)
    (local $text i32)
    (local.set $text (call $evaluate (i32.load (local.get $ctx)) (i32.load offset=4 (local.get $ctx))))
    (i32.store offset=12 (local.get $ctx) (call $parse (local.get $text) (call $strlen (local.get $text))))
    (i32.const 0))

  (func (export "opa_eval") (param $reserved i32) (param $entrypoint i32) (param $data i32) (param $input i32)
                            (param $input_len i32) (param $heap_ptr i32) (param $format i32) (result i32)
    (global.set $heap (local.get $heap_ptr))
    (call $evaluate (local.get $data) (call $parse (local.get $input) (local.get $input_len)))))
