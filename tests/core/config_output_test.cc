#include <cstdint>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "core/config.h"
#include "core/config_fixture.h"
#include "testutil/temp_dir.h"

namespace k3::config {
namespace {

// The configuration's JSON text as /api/config and `agent -check` have always written it: key
// spelling, key order, number forms and escapes. Any change here is visible to operators.
constexpr char kExampleText[] =
    R"({"Plugin":{"dir":"./plugin","wget":"http://127.0.0.1:1988/api/version"},)"
    R"("collector":{"diskstats":{"deviceName":{"blacklist":["loop","ram","dm-"],"whitelist":["sd","vd","nvme","xvd"]}},"filesys":{"fileSystem":{"blacklist":["tmpfs","devtmpfs","overlay","squashfs"],"whitelist":["ext2","ext3","ext4","xfs","btrfs"]},"mountDevice":{"blacklist":["/dev/loop"],"whitelist":["/dev/"]},"mountPoint":{"blacklist":["/proc","/sys","/run","/dev"],"whitelist":[]}},"gather":"native","ifaceprefix":["eth","em","en","bond"],"klogfile":"/var/log/messages","klogrules":[],"klogsource":"auto","ports":[],"processes":[]},)"
    R"("discovery":{"refresh_jitter":0.2,"watch_jitter_ms":15000,"zk_session_timeout_ms":3000},)"
    R"("heartbeat":{"addr":"","alive_interval":60,"enabled":true,"interval":60,"lists_interval":300,"ns":"/kestrel3/heartbeat","ring_hash":"crc32","ring_points":20,"timeout":10,"tls":{"ca":"","cert":"","key":""}},)"
    R"("host":{"root":"/"},)"
    R"("http":{"admin_loopback_only":true,"enabled":true,"listen_port":1988,"max_inflight_body_bytes":67108864},)"
    R"("interval":{"agent":60,"cpu":60,"diskio":60,"load":60,"mem":60,"net":60},)"
    R"("ip":"127.0.0.2",)"
    R"("limit":{"cpu":0.5,"cpu_disable":false,"memory":512,"memory_disable":false},)"
    R"("log":{"logdir":"./log","loglevel":"INFO","logprefix":"agent_","logretention":604800,"logsize":50,"logsuffix":".log","logtotalsize":500},)"
    R"("package":{"frequency":5,"queuelen":10000,"size":100},)"
    R"("resend":{"datadir":"./var/resend","datadirgray":"./var/resend_gray","enabled":true,"max_rate":1.5,"max_replay_pause":60,"maxbytes":1073741824,"retentiontime":86400,"splittime":60},)"
    R"("transfer":{"addr":"","conn_max_age":600,"enabled":true,"gray":"","interval":60,"ns":"/kestrel3/transfer","timeout":10,"tls":{"ca":"","cert":"","key":""},"token":""},)"
    R"("zk":"127.0.0.1:2181"})";

constexpr char kEveryFieldSetMaskedText[] =
    R"({"Plugin":{"dir":"/p\u003c\u0026\u003e","wget":"http://127.0.0.1:1988/x?a=1\u0026b=2"},)"
    R"("collector":{"diskstats":{"deviceName":{"blacklist":["loop","ram"],"whitelist":["sd"]}},"filesys":{"fileSystem":{"blacklist":[],"whitelist":["ext4"]},"mountDevice":{"blacklist":["/dev/loop"],"whitelist":[]},"mountPoint":{"blacklist":["/proc"],"whitelist":["/"]}},"gather":"command","ifaceprefix":["eth",""],"klogfile":"/var/log/kérn","klogrules":[{"Content":"c","Id":-5,"Name":"(?\u003c=a)b\\1","ShortName":"fs"}],"klogsource":"kmsg","ports":[0,22,4294967295],"processes":[{"ProcessName":"nginx","ProcessType":1},{"ProcessName":"app \"x\".conf","ProcessType":3}]},)"
    R"("discovery":{"refresh_jitter":0.2,"watch_jitter_ms":15000,"zk_session_timeout_ms":3000},)"
    R"("heartbeat":{"addr":"127.0.0.1:1","alive_interval":-9223372036854775808,"enabled":true,"interval":-1,"lists_interval":7,"ns":"/hb","ring_hash":"mix64","ring_points":160,"timeout":9223372036854775807,"tls":{"ca":"/ca","cert":"/c","key":"/k"}},)"
    R"("host":{"root":"/host"},)"
    R"("http":{"admin_loopback_only":false,"enabled":true,"listen_port":65535,"max_inflight_body_bytes":1048576},)"
    R"("interval":{"agent":6,"cpu":1,"diskio":4,"load":3,"mem":2,"net":5},)"
    R"("ip":"10.0.0.7",)"
    R"("limit":{"cpu":0.1,"cpu_disable":true,"memory":-2147483648,"memory_disable":true},)"
    R"("log":{"logdir":"/var/log/a","loglevel":"WARN","logprefix":"p_","logretention":3600,"logsize":1,"logsuffix":".txt","logtotalsize":2},)"
    R"("package":{"frequency":5,"queuelen":10000,"size":100},)"
    R"("resend":{"datadir":"./var/resend","datadirgray":"./var/resend_gray","enabled":true,"max_rate":0.75,"max_replay_pause":60,"maxbytes":-1,"retentiontime":86400,"splittime":60},)"
    R"("transfer":{"addr":"127.0.0.1:2","conn_max_age":0,"enabled":true,"gray":"/gray","interval":15,"ns":"/tr","timeout":7,"tls":{"ca":"/tca","cert":"","key":""},"token":"****"},)"
    R"("zk":"127.0.0.1:2181,127.0.0.2:2181"})";

TEST(ConfigOutputTest, ExampleFileIsWrittenAsBefore) {
  // The file is read from the source tree, so an edit to the example configuration must be
  // repeated in kExampleText.
  std::string text = k3::testing::ReadFile(std::string(K3_SOURCE_DIR) + "/etc/cfg.example.json");
  auto c = ParseConfig(text);
  // Stops the test on a parse failure, since the lines below dereference the result twice: once
  // for the result, once for the shared record it holds.
  ASSERT_TRUE(c.ok()) << c.error();
  EXPECT_EQ(ConfigToJsonText(**c, /*mask_secrets=*/false), kExampleText);
  EXPECT_EQ(ConfigToJsonText(**c, /*mask_secrets=*/true), kExampleText);  // no token to mask
}

TEST(ConfigOutputTest, EveryFieldIsWrittenAsBefore) {
  auto c = EveryFieldSet();
  // The fixture's token is not empty, so it must appear as "****" here.
  EXPECT_EQ(ConfigToJsonText(*c, /*mask_secrets=*/true), kEveryFieldSetMaskedText);
  std::string clear = kEveryFieldSetMaskedText;
  // The six replaced characters are the four asterisks and their two quotes. The new text is the
  // token in its JSON form: its inner quote becomes \" while é is left alone. The masked text must
  // contain "****", because replace() throws when find() comes back with npos.
  clear.replace(clear.find(R"("****")"), 6, "\"tok\\\"en\u00e9\"");
  // Equality here also shows that masking touches nothing but the token.
  EXPECT_EQ(ConfigToJsonText(*c, /*mask_secrets=*/false), clear);
}

}  // namespace
}  // namespace k3::config
