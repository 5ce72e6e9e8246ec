// One observation (9 joints, a 640x480 camera JPEG letterboxed to 224x224) to a loopback openpi
// server and its 10-step chunk back, repeated; prints the mean round trip and the shares of
// encoding (image decode and resize, dictionary, MessagePack), transfer (WebSocket both ways
// plus the peer's own work) and decoding (MessagePack, array rows).
//   bench_remote_policy [rounds]

#include <QBuffer>
#include <QCoreApplication>
#include <QImage>
#include <QProcess>
#include <chrono>
#include <cstdio>

#include "app/remote_policy/backends.h"

using namespace yarvel::app::remote_policy;
using Clock = std::chrono::steady_clock;

static double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

int main(int argc, char** argv) {
  QCoreApplication application(argc, argv);
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 200;
  QProcess server;
  server.start("/usr/bin/python3", {YARVEL_REMOTE_PEERS "/openpi_server.py", "normal"});
  if (!server.waitForStarted(10000) || !server.waitForReadyRead(20000)) {
    std::fprintf(stderr, "the loopback openpi server did not start (python3-websockets?)\n");
    return 1;
  }
  const QByteArray line = server.readLine().trimmed();
  const int port = line.mid(5).toInt();

  QImage camera(640, 480, QImage::Format_RGB32);
  for (int y = 0; y < 480; ++y) {
    for (int x = 0; x < 640; ++x) camera.setPixel(x, y, qRgb(x % 256, y % 256, (x + y) % 256));
  }
  QByteArray jpeg;
  QBuffer buffer(&jpeg);
  buffer.open(QIODevice::WriteOnly);
  camera.save(&buffer, "JPEG", 85);

  RemotePolicyMessage::Robot robot{"Arm", {}, 9, 50};
  for (int i = 0; i < 9; ++i) robot.joint_names.push_back("joint" + std::to_string(i));
  const RobotLayout layout(robot.joint_names, {});
  OpenPIBackend backend(DirectServer{PolicyServerKind::openpi,
                                     "ws://127.0.0.1:" + std::to_string(port), {}},
                        "");
  WebSocketBinarySocket* socket = nullptr;
  backend.makeSocket = [&socket](const QUrl& url, const Headers& headers) {
    auto made = std::make_unique<WebSocketBinarySocket>(url, headers);
    socket = made.get();
    return made;
  };
  std::vector<float> q(9, 0.1f);
  backend.open(robot, layout, q, "");
  ServerObservation obs;
  obs.proprio.q = q;
  obs.jpeg = jpeg;
  obs.instruction = "pick up the cube";
  obs.robot = robot;

  double encode = 0, transfer = 0, decode = 0;
  std::size_t requestBytes = 0, replyBytes = 0;
  for (int round = -5; round < rounds; ++round) {  // five rounds to warm up
    obs.seq = round + 5;
    const auto t0 = Clock::now();
    const Bytes request = backend.observation(obs).encoded();
    const auto t1 = Clock::now();
    socket->send(QByteArray(reinterpret_cast<const char*>(request.data()),
                            static_cast<qsizetype>(request.size())));
    const WebSocketMessage reply = socket->receive();
    const auto t2 = Clock::now();
    const MsgPack value = decodePeerMsgPack(Bytes(reply.data.begin(), reply.data.end()));
    const Rows rows = NDArray::fromMsgPack(*value.find("actions"))->rows();
    const auto t3 = Clock::now();
    if (rows.size() != 10) {
      std::fprintf(stderr, "unexpected chunk of %zu rows\n", rows.size());
      return 1;
    }
    if (round < 0) continue;
    encode += ms(t1 - t0), transfer += ms(t2 - t1), decode += ms(t3 - t2);
    requestBytes = request.size(), replyBytes = reply.data.size();
  }
  backend.close();
  server.kill();
  server.waitForFinished(5000);
  const double total = encode + transfer + decode;
  std::printf("remote policy round trip, openpi over loopback WebSocket, %d rounds\n", rounds);
  std::printf("  request %zu bytes, reply %zu bytes\n", requestBytes, replyBytes);
  std::printf("  mean round trip %.3f ms\n", total / rounds);
  std::printf("  encode   %.3f ms  %5.1f %%  (JPEG decode + 224x224 letterbox + msgpack)\n",
              encode / rounds, 100 * encode / total);
  std::printf("  transfer %.3f ms  %5.1f %%  (send, peer decode + encode, receive)\n",
              transfer / rounds, 100 * transfer / total);
  std::printf("  decode   %.3f ms  %5.1f %%  (msgpack + action rows)\n", decode / rounds,
              100 * decode / total);
  return 0;
}
