;; A read policy that decides from the tags and the read parameters of the
;; policy request, [{"domainIdentity":{..},"readParameters":{..},"tags":{..}}].
;; It answers one result whose "result" holds one list of decision names in
;; order of priority (DenyCapsule, DenyRecord, Redact, Tokenize, Allow):
;;
;;   tags                          read parameters        decision
;;   classification=top_secret     any                    DenyCapsule
;;   classification=secret         clearance=secret       Allow
;;   classification=secret         otherwise              DenyRecord
;;   pii (any value)               purpose=support        Tokenize
;;   pii (any value)               otherwise              Redact
;;   public (any value)            any                    Allow
;;
;; A request that matches no rule gets [{"result":[[]]}], that is NoMatch.
;; Values and memory as in read_policy.wat: the module allocates upwards from
;; its heap pointer and never frees.
(module
  (import "env" "memory" (memory 2))

  (global (export "opa_wasm_abi_version") i32 (i32.const 1))
  (global (export "opa_wasm_abi_minor_version") i32 (i32.const 2))
  (global $heap (mut i32) (i32.const 4096))

  (data (i32.const 1024) "{}\00")
  (data (i32.const 1040) "{\"solvantrix/result\":0}\00")
  (data (i32.const 1072) "\"tags\":{\00")
  (data (i32.const 1088) "[{\"result\":[[\00")
  (data (i32.const 1104) "]]}]\00")
  (data (i32.const 1112) ",\00")
  (data (i32.const 1120) "\"readParameters\":{\00")
  ;; Decision names by bit: bit i at 1168 + 32 * i.
  (data (i32.const 1168) "\"DenyCapsule\"\00")
  (data (i32.const 1200) "\"DenyRecord\"\00")
  (data (i32.const 1232) "\"Redact\"\00")
  (data (i32.const 1264) "\"Tokenize\"\00")
  (data (i32.const 1296) "\"Allow\"\00")
  ;; Member names and values, quoted as they appear in the request.
  (data (i32.const 1344) "\"classification\"\00")
  (data (i32.const 1376) "\"top_secret\"\00")
  (data (i32.const 1408) "\"secret\"\00")
  (data (i32.const 1440) "\"clearance\"\00")
  (data (i32.const 1472) "\"pii\"\00")
  (data (i32.const 1504) "\"purpose\"\00")
  (data (i32.const 1536) "\"support\"\00")
  (data (i32.const 1568) "\"public\"\00")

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

  ;; The address after the JSON string that starts at $p, or after a bare
  ;; value up to the next "," or "}".
  (func $skip_value (param $p i32) (result i32)
    (local $c i32)
    (if (i32.ne (i32.load8_u (local.get $p)) (i32.const 34))
      (then
        (block $end
          (loop $next
            (local.set $c (i32.load8_u (local.get $p)))
            (br_if $end (i32.or (i32.eqz (local.get $c))
                                (i32.or (i32.eq (local.get $c) (i32.const 44))
                                        (i32.eq (local.get $c) (i32.const 125)))))
            (local.set $p (i32.add (local.get $p) (i32.const 1)))
            (br $next)))
        (return (local.get $p))))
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

  ;; In the object of texts whose members start at $p (just after its "{"),
  ;; the address of the value of the member whose quoted name is $key, or 0.
  (func $member (param $p i32) (param $key i32) (result i32)
    (local $c i32) (local $key_end i32)
    (if (i32.eqz (local.get $p)) (then (return (i32.const 0))))
    (block $end
      (loop $next
        (local.set $c (i32.load8_u (local.get $p)))
        (br_if $end (i32.or (i32.eqz (local.get $c)) (i32.eq (local.get $c) (i32.const 125))))
        (if (i32.eq (local.get $c) (i32.const 44))
          (then (local.set $p (i32.add (local.get $p) (i32.const 1))) (br $next)))
        (local.set $key_end (call $skip_value (local.get $p)))
        (if (call $equals (local.get $p) (i32.sub (local.get $key_end) (local.get $p)) (local.get $key))
          (then (return (i32.add (local.get $key_end) (i32.const 1)))))
        (local.set $p (call $skip_value (i32.add (local.get $key_end) (i32.const 1))))
        (br $next)))
    (i32.const 0))

  ;; Whether the value at $v (0: absent) is the quoted text $text.
  (func $value_is (param $v i32) (param $text i32) (result i32)
    (if (i32.eqz (local.get $v)) (then (return (i32.const 0))))
    (call $equals (local.get $v) (i32.sub (call $skip_value (local.get $v)) (local.get $v)) (local.get $text)))

  ;; One bit per decision: 1 DenyCapsule, 2 DenyRecord, 4 Redact, 8 Tokenize, 16 Allow.
  (func $decisions (param $input i32) (result i32)
    (local $tags i32) (local $params i32) (local $class i32) (local $bits i32)
    (local.set $tags (call $find_after (local.get $input) (i32.const 1072)))
    (local.set $params (call $find_after (local.get $input) (i32.const 1120)))
    (local.set $class (call $member (local.get $tags) (i32.const 1344)))
    (if (call $value_is (local.get $class) (i32.const 1376))
      (then (local.set $bits (i32.or (local.get $bits) (i32.const 1)))))
    (if (call $value_is (local.get $class) (i32.const 1408))
      (then
        (if (call $value_is (call $member (local.get $params) (i32.const 1440)) (i32.const 1408))
          (then (local.set $bits (i32.or (local.get $bits) (i32.const 16))))
          (else (local.set $bits (i32.or (local.get $bits) (i32.const 2)))))))
    (if (call $member (local.get $tags) (i32.const 1472))
      (then
        (if (call $value_is (call $member (local.get $params) (i32.const 1504)) (i32.const 1536))
          (then (local.set $bits (i32.or (local.get $bits) (i32.const 8))))
          (else (local.set $bits (i32.or (local.get $bits) (i32.const 4)))))))
    (if (call $member (local.get $tags) (i32.const 1568))
      (then (local.set $bits (i32.or (local.get $bits) (i32.const 16)))))
    (local.get $bits))

  ;; Copies the text $src to $dst; gives the address after it.
  (func $append (param $dst i32) (param $src i32) (result i32)
    (local $len i32)
    (local.set $len (call $strlen (local.get $src)))
    (memory.copy (local.get $dst) (local.get $src) (local.get $len))
    (i32.add (local.get $dst) (local.get $len)))

  (func $decide (param $input i32) (result i32)
    (local $bits i32) (local $out i32) (local $p i32) (local $rule i32) (local $first i32)
    (local.set $bits (call $decisions (local.get $input)))
    (local.set $out (call $alloc (i32.const 128)))
    (local.set $p (call $append (local.get $out) (i32.const 1088)))
    (local.set $first (i32.const 1))
    (loop $rules
      (if (i32.and (local.get $bits) (i32.shl (i32.const 1) (local.get $rule)))
        (then
          (if (i32.eqz (local.get $first)) (then (local.set $p (call $append (local.get $p) (i32.const 1112)))))
          (local.set $first (i32.const 0))
          (local.set $p (call $append (local.get $p)
                                      (i32.add (i32.const 1168) (i32.mul (local.get $rule) (i32.const 32)))))))
      (local.set $rule (i32.add (local.get $rule) (i32.const 1)))
      (br_if $rules (i32.lt_u (local.get $rule) (i32.const 5))))
    (local.set $p (call $append (local.get $p) (i32.const 1104)))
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
