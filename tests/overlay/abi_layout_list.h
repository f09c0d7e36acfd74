/* The members whose place a library build and the runtime must agree on; included by the test
   and by the C source of the layout library it builds. */
#define OVERLAY_TEST_CPU_FIELDS(X)                                                                  \
    X(gpr) X(pc) X(hi) X(lo) X(cop0) X(gte_data) X(gte_ctrl) X(reserved_) X(read_word) X(write_word) \
    X(read_half) X(write_half) X(read_byte) X(write_byte) X(muldiv_ready) X(gte_ready) X(lat)       \
    X(absorb_idx) X(last_load) X(pending_load) X(pending_latency)

/* Counted from zero, reserved_7 and reserved_43 stand at positions 7 and 43. Keep placeholders and
   order when editing, because the expanded values carry no names and are told apart by position
   alone. */
#define OVERLAY_TEST_HOST_SLOTS(X)                                                                   \
    X(overlay_dispatch_call_probed) X(overlay_ci_wrapper) X(overlay_ci_at_wrapper) X(psx_advance_cycles) \
    X(gte_execute) X(psx_syscall) X(psx_unknown_dispatch) X(reserved_7) X(psx_restore_state_escape)    \
    X(g_psx_call_bail) X(g_psx_bail_first) X(g_psx_bail_resolved) X(psx_ws_backdrop_x)                 \
    X(psx_ws_x_margin) X(psx_ws_sprite_tag) X(psx_ws_backdrop_value) X(psx_native_bad_entry)           \
    X(psx_cyc_load_word_slow) X(psx_cyc_load_half_slow) X(psx_cyc_load_byte) X(psx_cyc_lwc2_read)      \
    X(psx_icache_fetch_fn) X(psx_muldiv_set) X(psx_muldiv_stall) X(psx_mult_latency_s)                 \
    X(psx_mult_latency_u) X(psx_gte_stall) X(psx_gte_read) X(psx_slice_block_impl) X(gte_read_data)    \
    X(gte_read_ctrl) X(gte_write_data) X(gte_write_ctrl) X(psx_rfe_mark_escape)                        \
    X(psx_ws_player_x_bound) X(gte_precision_store_word) X(psx_ws_depth_bound) X(psx_ws_plane_nx)      \
    X(psx_ws_xclip_bound) X(psx_ws_cull_keep_result) X(psx_ws_aspect_cone_result) X(psx_ws_angle_widen) \
    X(pgxp_hooks_table) X(reserved_43)

/* These are members of PgxpHooks, a record with its own size entry after the host slots. */
#define OVERLAY_TEST_PGXP_HOOKS(X) X(psx_pgxp_load) X(psx_pgxp_store) X(psx_pgxp_alu) X(psx_pgxp_muldiv) X(psx_pgxp_cop2)

/* Every entry: the member's offset and size, after the record's own size. */
#define OVERLAY_TEST_LAYOUT_OF(type, member) (uint64_t)offsetof(type, member), (uint64_t)sizeof(((type*)0)->member),
/* The lists pass X a member name and nothing else, so one adapter per record supplies the type.
   OVERLAY_TEST_CPU(pc) expands to the offset and the size of pc in CPUState, each followed by a
   comma; that is why the lists have no commas between their entries. */
#define OVERLAY_TEST_CPU(m) OVERLAY_TEST_LAYOUT_OF(CPUState, m)
#define OVERLAY_TEST_HOST(m) OVERLAY_TEST_LAYOUT_OF(OverlayHostCallbacks, m)
#define OVERLAY_TEST_PGXP(m) OVERLAY_TEST_LAYOUT_OF(PgxpHooks, m)
/* An initializer for an array of uint64_t: version and slot count, then each record's size
   followed by its members' pairs, with the alignment added for CPUState. The casts give every
   element the same type. The comma left after the last pair is legal in both C and C++. */
#define OVERLAY_TEST_LAYOUT                                                                  \
    {                                                                                        \
        (uint64_t)OVERLAY_ABI_VERSION, (uint64_t)OVERLAY_HOST_SLOT_COUNT,                    \
        (uint64_t)sizeof(CPUState), (uint64_t)KESTRAVIN_ABI_ALIGNOF(CPUState), OVERLAY_TEST_CPU_FIELDS(OVERLAY_TEST_CPU) \
        (uint64_t)sizeof(OverlayHostCallbacks), OVERLAY_TEST_HOST_SLOTS(OVERLAY_TEST_HOST)   \
        (uint64_t)sizeof(PgxpHooks), OVERLAY_TEST_PGXP_HOOKS(OVERLAY_TEST_PGXP)              \
    }
