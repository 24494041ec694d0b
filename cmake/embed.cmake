# embed_text(<target> <namespace> <file>...): makes each file's bytes available as
# `extern const std::string_view <namespace>::<stem>` (stem with non-identifier characters as
# "_"), through a source generated at build time, so the files stay plain text in the tree.
function(embed_text target ns)
  set(out_dir "${CMAKE_CURRENT_BINARY_DIR}/embedded")
  set(sources "")
  foreach(file IN LISTS ARGN)
    get_filename_component(abs "${file}" ABSOLUTE)
    get_filename_component(stem "${file}" NAME)
    string(MAKE_C_IDENTIFIER "${stem}" ident)
    set(out "${out_dir}/${ident}.cpp")
    add_custom_command(
      OUTPUT "${out}"
      COMMAND ${CMAKE_COMMAND} -DIN=${abs} -DOUT=${out} -DNS=${ns} -DIDENT=${ident}
              -P "${PROJECT_SOURCE_DIR}/cmake/embed_one.cmake"
      DEPENDS "${abs}" "${PROJECT_SOURCE_DIR}/cmake/embed_one.cmake"
      VERBATIM)
    list(APPEND sources "${out}")
  endforeach()
  target_sources(${target} PRIVATE ${sources})
endfunction()
