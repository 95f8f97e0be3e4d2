# The RPC transport of both packages: beside each schema file its service interface and route table
# (<service>_routes.{h,cpp}), served by the one server framework in twirp/.
file(GLOB CORVIK_RPC_SOURCES CONFIGURE_DEPENDS
  ${CMAKE_CURRENT_SOURCE_DIR}/v2/*.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/v_internal/*.cpp)
corvik_library(corvik_rpc SOURCES ${CORVIK_RPC_SOURCES} DEPS corvik_proto corvik_twirp)
