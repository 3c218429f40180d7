# Sets KORAVEL_VERSION, the version -version prints and the packages carry.
#
# project()'s VERSION is the release this tree is, or is on its way to.
# A build of the commit tagged vVERSION, or of a tree without its git history
# (an archive), is that release: VERSION itself. Any other commit builds as
# VERSION~dev.N.gHASH, N being the commit count of its history: "~" sorts
# before the release in Debian's version order and the count rises along the
# history, so apt upgrades each build to the next and every one to the release.
set(KORAVEL_VERSION ${PROJECT_VERSION})
find_package(Git QUIET)
if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --show-toplevel
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} OUTPUT_VARIABLE koravel_git_top
    RESULT_VARIABLE koravel_git_failed OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  # Only the tree's own history: an archive unpacked inside another checkout
  # would otherwise take that checkout's.
  if(NOT koravel_git_failed)
    file(REAL_PATH ${koravel_git_top} koravel_git_top)
    file(REAL_PATH ${CMAKE_SOURCE_DIR} koravel_source_dir)
  endif()
  if(NOT koravel_git_failed AND koravel_git_top STREQUAL koravel_source_dir)
    execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse -q --verify HEAD^{commit}
      WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} OUTPUT_VARIABLE koravel_head
      OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse -q --verify refs/tags/v${PROJECT_VERSION}^{commit}
      WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} OUTPUT_VARIABLE koravel_tagged
      OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(koravel_head AND NOT koravel_head STREQUAL koravel_tagged)
      execute_process(COMMAND ${GIT_EXECUTABLE} rev-list --count HEAD
        WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} OUTPUT_VARIABLE koravel_count
        OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
      string(SUBSTRING ${koravel_head} 0 7 koravel_short)
      set(KORAVEL_VERSION ${PROJECT_VERSION}~dev.${koravel_count}.g${koravel_short})
    endif()
    # A commit, a checkout or a tag configures again, so that the version
    # follows without a fresh build folder.
    foreach(koravel_ref HEAD packed-refs refs/tags/v${PROJECT_VERSION})
      execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --git-path ${koravel_ref}
        WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} OUTPUT_VARIABLE koravel_ref_file
        OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
      list(APPEND koravel_ref_files ${koravel_ref_file})
    endforeach()
    execute_process(COMMAND ${GIT_EXECUTABLE} symbolic-ref -q HEAD
      WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} OUTPUT_VARIABLE koravel_branch
      OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(koravel_branch)
      execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --git-path ${koravel_branch}
        WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} OUTPUT_VARIABLE koravel_ref_file
        OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
      list(APPEND koravel_ref_files ${koravel_ref_file})
    endif()
    foreach(koravel_ref_file IN LISTS koravel_ref_files)
      get_filename_component(koravel_ref_file ${koravel_ref_file} ABSOLUTE BASE_DIR ${CMAKE_SOURCE_DIR})
      if(EXISTS ${koravel_ref_file})
        set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${koravel_ref_file})
      endif()
    endforeach()
  endif()
endif()
